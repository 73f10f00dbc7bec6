"""A pipelined flood from 512 connections does not keep a receipt or the status from another client waiting."""
import multiprocessing
import os
import resource
import selectors
import socket
import statistics
import time

import pytest

from conftest import WINDOWS
from http_client import request
from sinks import FaultySink

CONNECTIONS = 512
PIPELINED = 32  # requests sent at once on each connection, again whenever their answers are in
FLOOD_LIMIT_SECONDS = 60  # the flood stops by itself after this, whatever happens to the test


def flood(path: str, count: int, started, stop):
    """count connections, each keeping PIPELINED requests for path in flight, until stop is set."""
    # The flood stands for other devices on the network: on a machine short of cores it must not take
    # the program's CPU time, which a flood from outside would not.
    os.nice(10)
    batch = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()) * PIPELINED
    selector = selectors.DefaultSelector()
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", 3977), timeout=5)
        s.setblocking(False)
        conns.append(s)
        selector.register(s, selectors.EVENT_READ, {"answers": 0})
        s.send(batch)
    started.set()
    deadline = time.monotonic() + FLOOD_LIMIT_SECONDS
    while time.monotonic() < deadline and not stop.is_set():
        for key, _ in selector.select(timeout=0.1):
            try:
                data = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            if not data:
                selector.unregister(key.fileobj)
                continue
            key.data["answers"] += data.count(b"HTTP/1.1 200")
            if key.data["answers"] >= PIPELINED:
                key.data["answers"] -= PIPELINED
                try:
                    key.fileobj.send(batch)
                except OSError:
                    pass
    for s in conns:
        s.close()


@pytest.mark.parametrize("path", ["/print/qr", "/print/status"])
def test_a_pipelined_flood_leaves_room_for_a_receipt_and_the_status(korvel, path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 2048:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    sink = FaultySink(("read",))
    try:
        app = korvel().start()
        assert app.run("set-printer", "--address", sink.address).returncode == 0
        app.stop()
        app.start(wait_for="Print server listening")
        quiet = []
        for _ in range(20):
            begun = time.monotonic()
            assert request("GET", "/print/status").status == 200
            quiet.append(time.monotonic() - begun)

        processes = 4
        context = multiprocessing.get_context("fork")
        events = [context.Event() for _ in range(processes)]
        stop = context.Event()
        flooders = [context.Process(target=flood, args=(path, CONNECTIONS // processes, e, stop)) for e in events]
        for p in flooders:
            p.start()
        try:
            for e in events:
                assert e.wait(30)
            time.sleep(1.0)  # the flood in full swing
            receipts, statuses = [], []
            for i in range(3):
                begun = time.monotonic()
                reply = request("POST", "/print/receipt", body={
                    "invoiceNumber": f"INV-FLOOD-{i}", "shopName": "Corner Shop", "staffName": "Ana",
                    "createdAt": "2026-12-15T10:00:00Z", "invoiceType": "sale", "totalNet": 1000,
                    "lines": [{"name": "Tea", "sellPrice": 1000, "discount": 0, "netPrice": 1000}]}, timeout=10)
                receipts.append(time.monotonic() - begun)
                assert reply.status == 200, reply.body
                for _ in range(5):
                    begun = time.monotonic()
                    assert request("GET", "/print/status", timeout=10).status == 200
                    statuses.append(time.monotonic() - begun)
            alive = all(p.is_alive() for p in flooders)
        finally:
            stop.set()
            for p in flooders:
                p.join(30)
        assert alive, "a flooder ended before the measurements"
        print(f"\nquiet status median {statistics.median(quiet) * 1000:.1f} ms; under the {path} flood: "
              f"receipts {[round(r * 1000) for r in receipts]} ms, status max {max(statuses) * 1000:.0f} ms, "
              f"median {statistics.median(statuses) * 1000:.1f} ms")
        # Within a second on Linux; the Debug build under Wine, which makes every system call a round
        # trip through wineserver, gets the same room as the status answers below.
        assert max(receipts) < (2.5 if WINDOWS else 1.0), receipts
        # The usual time of a status answer, with room for the shared machine: on 2 or 3 cores the
        # flood's own processes and the other test levels take turns with the program.
        room = 0.5 if len(os.sched_getaffinity(0)) >= 4 else 1.0
        assert max(statuses) < (2.5 if WINDOWS else room), statuses
        assert len(sink.wait_jobs(3, timeout=5)) == 3
    finally:
        sink.close()
