"""One job at a time per printer, the program's own time-outs, status read-back and the
printer route, on the real binary with fake printers on loopback."""
import os
import re
import threading
import time

import pytest

from conftest import WINE_FD_SLACK
from http_client import request
from sinks import FaultySink, UnreachablePrinter

JSON = {"Content-Type": "application/json"}
QUEUE_LIMIT = 64     # jobs that may wait behind the one being sent
CONNECT_TIMEOUT = 5  # seconds
BUSY = f"Printer is busy: {QUEUE_LIMIT} jobs are already waiting, try again in a moment"

# DLE EOT answers (n = 1, 2, 4): bits 1 and 4 are always set.
READY = {1: 0x12, 2: 0x12, 4: 0x12}
PAPER_OUT = {1: 0x1A, 2: 0x32, 4: 0x7E}
COVER_OPEN = {1: 0x1A, 2: 0x16, 4: 0x12}
PAPER_LOW = {1: 0x12, 2: 0x12, 4: 0x1E}
STATUS_QUERY = b"\x10\x04\x01\x10\x04\x02\x10\x04\x04"


def receipt(number="INV-1", **overrides):
    body = {
        "invoiceNumber": number, "shopName": "Corner Shop", "staffName": "Ana",
        "createdAt": "2026-12-15T10:00:00Z", "lines": [
            {"name": "Phone", "sellPrice": 1000, "discount": 0, "netPrice": 1000}],
        "totalNet": 1000, "invoiceType": "sale",
    }
    body.update(overrides)
    return body


@pytest.fixture
def sinks():
    made = []

    def make(*behaviours, **kwargs):
        sink = FaultySink(behaviours or ("read",), **kwargs)
        made.append(sink)
        return sink

    yield make
    for sink in made:
        sink.close()


@pytest.fixture
def unreachable():
    made = []

    def make():
        printer = UnreachablePrinter()
        made.append(printer)
        return printer

    yield make
    for printer in made:
        printer.close()


class Posts:
    """Requests sent from threads; each outcome is kept with its request's own key."""

    def __init__(self):
        self.threads = []
        self.outcomes = {}
        self.finished = {}
        self.lock = threading.Lock()

    def post(self, key, path, body=None, timeout=60):
        def run():
            try:
                reply = request("POST", path, body=body, timeout=timeout)
            except OSError as e:
                reply = e
            with self.lock:
                self.outcomes[key] = reply
                self.finished[key] = time.monotonic()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)

    def join(self, timeout=60):
        for thread in self.threads:
            thread.join(timeout)
        assert all(not t.is_alive() for t in self.threads), "a request got no answer"
        return self.outcomes


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_two_tablets_at_once_get_whole_receipts_in_order_with_copies_together(serving, sinks):
    sink = sinks(one_at_a_time=True)
    app = serving(sink.address)
    # Each receipt's bytes on its own, for comparison.
    for number in ("A-1", "B-1"):
        body = receipt(number, copies=2, copyLabels=["CUSTOMER", "SHOP"])
        assert request("POST", "/print/receipt", body=body).status == 200
    alone = sink.wait_jobs(4)
    sink.jobs.clear()

    posts = Posts()
    posts.post("A", "/print/receipt", receipt("A-1", copies=2, copyLabels=["CUSTOMER", "SHOP"]))
    time.sleep(0.05)  # B arrives while A is being printed
    posts.post("B", "/print/receipt", receipt("B-1", copies=2, copyLabels=["CUSTOMER", "SHOP"]))
    outcomes = posts.join()
    for key in "AB":
        assert outcomes[key].status == 200, outcomes[key].body
        assert outcomes[key].json() == {"success": True, "message": f"Receipt {key}-1 printed (2 copies)"}
    # Arrival order, the copies of one receipt together, every byte as when printed alone.
    assert sink.wait_jobs(4) == alone
    assert sink.accepted == 8
    assert app.stop() == 0


def test_an_unreachable_printer_times_out_and_the_jobs_behind_fail_at_once(serving, unreachable, korvel):
    printer = unreachable()
    app = serving(printer.address)
    fds_before = open_fds(app.proc.pid)
    posts = Posts()
    started = time.monotonic()
    posts.post("first", "/print/receipt", receipt("INV-FIRST"))
    time.sleep(0.3)  # the first is now connecting; the rest wait behind it
    for i in range(QUEUE_LIMIT - 1):
        posts.post(f"waiting-{i}", "/print/receipt", receipt(f"INV-{i}"))
    posts.post("drawer", "/print/cash-drawer")
    time.sleep(0.5)
    # The queue is full: more jobs are refused at once and nothing is sent.
    for i in range(3):
        refused = request("POST", "/print/receipt", body=receipt(f"INV-OVER-{i}"), timeout=2)
        assert refused.status == 503
        assert refused.json() == {"success": False, "message": BUSY}
    refused = request("POST", "/print/cash-drawer", timeout=2)
    assert (refused.status, refused.json()) == (503, {"success": False, "message": BUSY})
    # The server answers all the while, and holds a descriptor per waiting request, no more.
    while time.monotonic() - started < CONNECT_TIMEOUT - 1:
        t0 = time.monotonic()
        assert request("GET", "/print/status", timeout=2).status == 200
        assert time.monotonic() - t0 < 0.5
        queued = request("GET", "/print/printer", timeout=2).json()
        assert queued["queueLength"] == QUEUE_LIMIT + 1, queued
        time.sleep(0.2)
    assert open_fds(app.proc.pid) <= fds_before + QUEUE_LIMIT + 8 + WINE_FD_SLACK
    outcomes = posts.join(timeout=CONNECT_TIMEOUT + 10)

    text = (f"Cannot connect to printer at {printer.address}: "
            f"Connection timed out (no answer within {CONNECT_TIMEOUT} s)")
    first = outcomes["first"]
    assert first.status == 500
    assert first.json() == {"success": False, "message": f"Print failed on copy 1: {text}"}
    took = posts.finished["first"] - started
    assert CONNECT_TIMEOUT - 0.5 <= took <= CONNECT_TIMEOUT + 3, took
    for i in range(QUEUE_LIMIT - 1):
        reply = outcomes[f"waiting-{i}"]
        assert reply.json() == {"success": False, "message": f"Print failed on copy 1: {text}"}, reply.body
        assert posts.finished[f"waiting-{i}"] - posts.finished["first"] < 1.0
    assert outcomes["drawer"].status == 500
    assert outcomes["drawer"].json() == {"success": False, "message": f"Cash drawer failed: {text}"}
    assert request("GET", "/print/printer").json()["queueLength"] == 0
    assert open_fds(app.proc.pid) <= fds_before + 4 + WINE_FD_SLACK

    # The printer comes back on the same address: the next job uses it, no restart.
    port = printer.port
    printer.close()
    back = FaultySink(port=port)
    try:
        reply = request("POST", "/print/receipt", body=receipt("INV-BACK"))
        assert reply.status == 200, reply.body
        assert b"INV-BACK" in back.wait_jobs(1)[0]
        last = request("GET", "/print/printer").json()["lastJob"]
        assert last["reached"] is True and last["error"] is None
    finally:
        back.close()
    assert app.proc.poll() is None
    assert app.stop() == 0


@pytest.mark.parametrize("answers, status, message, printed, paper", [
    (PAPER_OUT, 503, "Printer is out of paper", False, "out"),
    (COVER_OPEN, 503, "Printer cover is open", False, "ok"),
    (PAPER_LOW, 200, "Receipt INV-1 printed (1 copies). Printer paper is running low", True, "near_end"),
    (READY, 200, "Receipt INV-1 printed (1 copies)", True, "ok"),
    (None, 200, "Receipt INV-1 printed (1 copies)", True, None),  # a printer that never answers
])
def test_status_read_back(serving, sinks, answers, status, message, printed, paper):
    sink = sinks("status" if answers else "read", status_bytes=answers)
    app = serving(sink.address, "--status-query", "on")
    reply = request("POST", "/print/receipt", body=receipt())
    assert reply.status == status, reply.body
    assert reply.json() == {"success": status == 200, "message": message}
    job = sink.wait_jobs(1)[0]
    # The question goes first on the job's own connection; a refused job gets nothing more.
    assert job.startswith(STATUS_QUERY)
    body = job[len(STATUS_QUERY):]
    if printed:
        assert body.startswith(b"\x1b@") and b"INV-1" in body and body.endswith(b"\x1bd\x03\x1dV\x01")
    else:
        assert body == b""
    report = request("GET", "/print/printer").json()
    assert report["statusQuery"] is True
    if paper is None:
        assert report["status"] is None
    else:
        assert report["status"]["paper"] == paper
        assert report["status"]["cover"] == ("open" if answers is COVER_OPEN else "closed")
        assert report["status"]["offline"] is (answers in (PAPER_OUT, COVER_OPEN))
    # The drawer opens whatever the paper: its five bytes go alone, with no question.
    drawer = request("POST", "/print/cash-drawer")
    assert drawer.json() == {"success": True, "message": "Cash drawer opened"}
    assert sink.wait_jobs(2)[1] == b"\x1bp\x00\x19\xfa"
    assert app.stop() == 0


def test_without_read_back_the_printer_gets_only_the_receipt(serving, sinks):
    sink = sinks("status", status_bytes=PAPER_OUT)
    app = serving(sink.address)
    assert request("POST", "/print/receipt", body=receipt()).status == 200
    assert sink.wait_jobs(1)[0].startswith(b"\x1b@")
    assert request("GET", "/print/printer").json()["status"] is None
    assert app.stop() == 0


def test_printer_route(korvel, sinks):
    app = korvel().start(wait_for="Print server listening")
    fresh = request("GET", "/print/printer")
    assert fresh.status == 200
    assert fresh.headers["content-type"] == "application/json"
    assert fresh.body == (b'{"address":null,"queueLength":0,"lastJob":null,"lastSeen":null,"statusQuery":false,'
                          b'"status":null}')
    assert request("GET", "/print/printer", headers={"Origin": "http://evil.example"}).status == 403
    allowed = request("GET", "/print/printer", headers={"Origin": "http://localhost:3000"})
    assert allowed.headers["access-control-allow-origin"] == "http://localhost:3000"
    assert request("POST", "/print/printer").status == 405
    assert app.stop() == 0

    sink = sinks()
    port = sink.port
    assert app.run("set-printer", "--address", "127.0.0.1").returncode == 0
    app.start(wait_for="Print server listening")
    assert request("GET", "/print/printer").json()["address"] == "127.0.0.1:9100"
    assert app.stop() == 0
    assert app.run("set-printer", "--address", sink.address).returncode == 0
    app.start(wait_for="Print server listening")
    before = time.time()
    assert request("POST", "/print/receipt", body=receipt()).status == 200
    report = request("GET", "/print/printer").json()
    assert report["address"] == f"127.0.0.1:{port}"
    assert report["queueLength"] == 0
    assert report["lastJob"]["reached"] is True and report["lastJob"]["error"] is None
    at = report["lastJob"]["at"]
    assert at.endswith("+00:00") and at.startswith(time.strftime("%Y-%m-%dT", time.gmtime(before)))
    sink.close()
    failed = request("POST", "/print/receipt", body=receipt())
    assert failed.status == 500
    last = request("GET", "/print/printer").json()["lastJob"]
    assert last["reached"] is False
    assert failed.json()["message"] == "Print failed on copy 1: " + last["error"]
    assert app.stop() == 0


def test_sixty_four_clients_to_one_printer_lose_nothing(serving, sinks):
    sink = sinks()
    app = serving(sink.address)
    clients, per_client = 64, 5
    errors = []

    def client(c):
        for r in range(per_client):
            number = f"INV-{c:02d}-{r}"
            try:
                reply = request("POST", "/print/receipt", body=receipt(number), timeout=60)
                if reply.status != 200 or reply.json()["message"] != f"Receipt {number} printed (1 copies)":
                    errors.append((number, reply.status, reply.body))
            except OSError as e:
                errors.append((number, e))

    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors[:5]
    jobs = sink.wait_jobs(clients * per_client, timeout=20)
    assert len(jobs) == clients * per_client
    numbers = sorted(re.search(rb"INV-\d\d-\d", job).group().decode() for job in jobs)
    assert numbers == sorted(f"INV-{c:02d}-{r}" for c in range(clients) for r in range(per_client))
    for job in jobs:
        assert job.startswith(b"\x1b@") and job.endswith(b"\x1bd\x03\x1dV\x01")
    assert app.stop() == 0
