"""Faults around the real binary on loopback: printers that break or stall, clients that
hold connections or stop half-way, and a database that stops taking writes."""
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import COMMAND
from http_client import request
from sinks import FaultySink

READ_TIMEOUT = 30  # the server's time-out for a request to arrive, and for an idle connection


def receipt(number="INV-1", lines=1, name_length=8, **overrides):
    body = {
        "invoiceNumber": number, "shopName": "Corner Shop", "staffName": "Ana", "createdAt": "2026-12-15T10:00:00Z",
        "lines": [{"name": f"{i:06d}" + "x" * name_length, "sellPrice": 1000, "discount": 0, "netPrice": 1000}
                  for i in range(lines)],
        "totalNet": 1000 * lines, "invoiceType": "sale",
    }
    body.update(overrides)
    return body


def big_receipt(number="INV-BIG"):
    """About 4 MB of ESC/POS from a body under the 2 MB limit (short lines, each padded out
    to full rows): more than loopback socket buffers take in, which here is near 3 MB."""
    body = receipt(number, thermalStyle="detailed")
    body["lines"] = [{"name": "", "sellPrice": 0, "discount": 0, "netPrice": 0}] * 37000
    data = json.dumps(body, separators=(",", ":")).encode()
    assert len(data) < 2_097_152
    return data


JSON = {"Content-Type": "application/json"}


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
def serving(korvel):
    """The program serving with its printer at the given address."""
    def start(address=None):
        app = korvel()
        if address:
            saved = app.run("set-printer", "--address", address)
            assert saved.returncode == 0, saved.stderr
        app.start(wait_for="Print server listening")
        return app
    return start


def post_in_background(data, timeout):
    """Posts a receipt (or, with an empty body, opens the drawer) from a thread; returns
    (thread, outcome list, connection)."""
    conn = http.client.HTTPConnection("127.0.0.1", 3977, timeout=timeout)
    outcome = []
    path = "/print/receipt" if data else "/print/cash-drawer"

    def run():
        try:
            outcome.append(request("POST", path, body=data, headers=JSON if data else {}, conn=conn))
        except OSError as e:
            outcome.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome, conn


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_a_printer_that_resets_mid_receipt(serving, sinks):
    sink = sinks("reset", "read")
    app = serving(sink.address)
    reply = request("POST", "/print/receipt", body=big_receipt(), headers=JSON, timeout=30)
    assert reply.status == 500
    message = reply.json()["message"]
    assert reply.json()["success"] is False
    assert message.startswith("Print failed on copy 1: Failed to write to printer: "), message
    assert f"ERROR korvel_pos::http_server::routes: {message}" in app.log()
    # The server goes on serving, and prints once the printer behaves.
    assert request("GET", "/print/status").status == 200
    again = request("POST", "/print/receipt", body=receipt("INV-2"))
    assert again.status == 200, again.body
    assert b"INV-2" in sink.wait_jobs(1)[0]
    assert app.proc.poll() is None
    assert app.stop() == 0


WRITE_TIMEOUT = 30  # the transport's limit for a write that accepts no byte


def test_a_printer_that_stops_reading_mid_job(serving, sinks):
    sink = sinks("stall")
    app = serving(sink.address)
    thread, outcome, conn = post_in_background(big_receipt(), timeout=60)
    sink.wait_accepted(1)
    time.sleep(0.3)  # the job is now blocked on the full socket
    assert not outcome, "the stalled job cannot have finished"
    stalled_at = time.monotonic()
    # Everything but the printer answers at once.
    assert request("GET", "/print/status").status == 200
    assert request("POST", "/pair", body={"token": "t", "shopId": "s"}).status == 200
    assert request("GET", "/print/qr").status == 200
    assert time.monotonic() - stalled_at < 2
    # A drawer kick for the same printer waits its turn behind the stalled receipt.
    drawer_thread, drawer, drawer_conn = post_in_background(b"", timeout=60)
    time.sleep(0.5)
    assert not drawer
    thread.join(WRITE_TIMEOUT + 15)
    drawer_thread.join(5)
    ended = time.monotonic() - stalled_at
    assert WRITE_TIMEOUT - 2 <= ended <= WRITE_TIMEOUT + 10, ended
    text = f"Failed to write to printer: timed out (no byte accepted for {WRITE_TIMEOUT} s)"
    assert outcome[0].status == 500
    assert outcome[0].json() == {"success": False, "message": f"Print failed on copy 1: {text}"}
    assert f"ERROR korvel_pos::http_server::routes: Print failed on copy 1: {text}" in app.log()
    # The job behind it failed with it, at once, and the printer is tried afresh after.
    assert drawer[0].status == 500
    assert drawer[0].json() == {"success": False, "message": f"Cash drawer failed: {text}"}
    for c in (conn, drawer_conn):
        c.close()
    assert app.stop(timeout=10) == 0


def test_a_thousand_idle_connections_do_not_stop_a_receipt(serving, sinks):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    sink = sinks("read")
    app = serving(sink.address)
    assert request("GET", "/print/status").status == 200
    log_before = app.log()
    idle = []
    try:
        for _ in range(1000):
            idle.append(socket.create_connection(("127.0.0.1", 3977), timeout=5))
        time.sleep(0.5)
        # The server holds no more than its cap, whatever the clients hold.
        assert open_fds(app.proc.pid) < 600
        started = time.monotonic()
        reply = request("POST", "/print/receipt", body=receipt("INV-IDLE"), timeout=5)
        elapsed = time.monotonic() - started
        assert reply.status == 200, reply.body
        assert b"INV-IDLE" in sink.wait_jobs(1, timeout=1)[0]
        assert elapsed < 1.0, elapsed
        assert request("GET", "/print/status").status == 200
    finally:
        for s in idle:
            s.close()
    # Nothing is logged per connection: only the receipt's own lines appeared.
    new_lines = app.log()[len(log_before):].splitlines()
    assert len(new_lines) == 2, new_lines
    assert "Print receipt: INV-IDLE (sale)" in new_lines[0]
    assert "Sent " in new_lines[1]
    assert app.proc.poll() is None


def test_stalled_clients_are_closed_after_the_time_out_while_others_are_served(serving, sinks):
    sink = sinks("read")
    app = serving(sink.address)
    stalled = {
        "half a header": b"GET /print/status HTTP/1.1\r\nHost: x\r\nAcc",
        "nothing at all": b"",
        "idle after one request": b"GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "a body cut short": b"POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            b"Content-Length: 100\r\n\r\n{\"to",
    }
    clients = {}
    for name, data in stalled.items():
        s = socket.create_connection(("127.0.0.1", 3977), timeout=READ_TIMEOUT + 15)
        s.sendall(data)
        clients[name] = s
    started = time.monotonic()
    # While they hang, others are served and a receipt prints.
    assert request("GET", "/print/status").status == 200
    assert request("POST", "/print/receipt", body=receipt("INV-3")).status == 200
    assert b"INV-3" in sink.wait_jobs(1)[0]
    closed_after = {}
    for name, s in clients.items():
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
        closed_after[name] = time.monotonic() - started
        answered = received.startswith(b"HTTP/1.1 200")
        assert answered == (name == "idle after one request"), (name, received)
        s.close()
    for name, after in closed_after.items():
        assert READ_TIMEOUT - 2 <= after <= READ_TIMEOUT + 10, (name, after)
    assert request("GET", "/print/status").status == 200
    assert " ERROR " not in app.log()


@pytest.fixture
def immutable():
    """Marks files immutable (writes through open descriptors fail too); undone at the end."""
    marked = []

    def mark(*paths):
        for path in paths:
            subprocess.run(["chattr", "+i", str(path)], check=True)
            marked.append(path)

    def unmark():
        while marked:
            subprocess.run(["chattr", "-i", str(marked.pop())], check=False)

    mark.undo = unmark
    yield mark
    unmark()


def can_mark_immutable(folder):
    probe = folder / "probe"
    probe.write_text("x")
    try:
        if shutil.which("chattr") is None or os.geteuid() != 0:
            return False
        if subprocess.run(["chattr", "+i", str(probe)], capture_output=True).returncode != 0:
            return False
        subprocess.run(["chattr", "-i", str(probe)], check=True)
        return True
    finally:
        probe.unlink()


def test_a_database_that_turns_read_only_while_running(serving, sinks, immutable, home):
    # chmod does not stop a process that already has the file open; an immutable file
    # does, and needs root.
    if not can_mark_immutable(home):
        pytest.skip("needs root and a file system with the immutable attribute")
    sink = sinks("read")
    app = serving(sink.address)
    assert request("POST", "/pair", body={"token": "first", "shopId": "shop-1"}).status == 200
    db = app.db_path
    files = [p for p in (db, db.with_name("local.db-wal")) if p.exists()]
    immutable(*files)

    reply = request("POST", "/pair", body={"token": "second", "shopId": "shop-2"})
    assert reply.status == 200 and reply.body == b'{"success":true}'
    app.wait_for_log("ERROR korvel_pos::database: Failed to save pairing: ")
    assert "second" not in app.log()
    for _ in range(3):
        assert request("GET", "/print/status").status == 200
        assert request("GET", "/print/qr").status == 200
        assert request("POST", "/print/receipt", body=receipt("INV-RO")).status == 200
    assert len(sink.wait_jobs(3)) == 3
    assert app.proc.poll() is None

    # Writable again: the next save goes through and the file is sound.
    immutable.undo()
    assert request("POST", "/pair", body={"token": "third", "shopId": "shop-3"}).status == 200
    assert app.stop() == 0
    assert app.sql("PRAGMA integrity_check").strip() == "ok"
    assert app.sql("SELECT value FROM sync_meta WHERE key = 'shop_id'").strip() == "shop-3"
    assert app.log().count("Failed to save pairing") == 1


def test_a_database_that_is_read_only_at_start(serving, sinks, immutable, home):
    if not can_mark_immutable(home):
        pytest.skip("needs root and a file system with the immutable attribute")
    sink = sinks("read")
    app = serving(sink.address)
    assert app.stop() == 0
    db = app.db_path
    immutable(*[p for p in db.parent.iterdir()], db.parent)
    # The store does not open: the program says so once and runs on without it.
    app.start(wait_for="Print server listening")
    assert "ERROR korvel_pos: Failed to initialize database: " in app.log()
    reply = request("POST", "/pair", body={"token": "t", "shopId": "s"})
    assert reply.status == 200 and reply.body == b'{"success":true}'
    refused = request("POST", "/print/receipt", body=receipt("INV-RO2"))
    assert refused.status == 503
    assert refused.json() == {"success": False, "message": "No printer configured"}
    assert request("GET", "/print/status").status == 200
    assert app.proc.poll() is None
    assert app.stop() == 0
    # Writable again, the file is as it was.
    immutable.undo()
    app.start(wait_for="Print server listening")
    assert request("POST", "/print/receipt", body=receipt("INV-RO3")).status == 200
    assert b"INV-RO3" in sink.wait_jobs(1)[0]
    assert app.stop() == 0
    assert app.sql("PRAGMA integrity_check").strip() == "ok"


def stock_entry(i):
    return {"id": f"se-{i:04d}", "orgId": "org-1", "productId": f"p-{i}", "shopId": "shop-1", "warehouseId": "w-1",
            "uniqueKey": f"SN-{i}", "sellPrice": 1000 + i, "maxDiscount": 50, "conditionGrade": "A",
            "status": "available", "source": "cloud"}


def count_rows(db):
    import sqlite3
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1) as c:
            return c.execute("SELECT count(*) FROM stock_entries").fetchone()[0]
    except sqlite3.Error:
        return 0


def test_kill_9_during_a_sync_leaves_all_or_nothing(korvel):
    from test_sync import NO_PROXY, FakeCloud
    entries = 20000
    cloud = FakeCloud()
    try:
        cloud.answer({"data": {"data": [stock_entry(i) for i in range(entries)]}})
        app = korvel(env_extra={"CLOUD_API_URL": cloud.url(), **NO_PROXY})
        assert app.run("pair", "--shop-id", "shop-1", stdin="tok-1\n").returncode == 0
        started = time.monotonic()
        assert app.run("sync").returncode == 0
        whole = time.monotonic() - started
        seen = set()
        killed_after_download = 0
        for attempt in range(8):
            subprocess.run(["sqlite3", str(app.db_path), "DELETE FROM stock_entries"], check=True)
            served = len(cloud.requests)
            sync = subprocess.Popen([*COMMAND, "sync"], env=app.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            # Killed at points spread over a sync's life: in the download, in the store, or after.
            time.sleep(whole * (0.3 + 0.1 * attempt))
            sync.kill()
            sync.wait()
            rows = count_rows(app.db_path)
            assert rows in (0, entries), (attempt, rows)
            seen.add(rows)
            if sync.returncode == -9 and rows == 0 and len(cloud.requests) > served:
                killed_after_download += 1
            assert app.sql("PRAGMA integrity_check").strip() == "ok", attempt
        assert killed_after_download, f"no kill came between the download and the commit ({whole:.2f} s a sync)"
        # After the crash the store opens, and a sync completes.
        app.start(wait_for="Print server listening")
        assert "SQLite database initialized" in app.log()
        assert "Failed to initialize database" not in app.log()
        assert app.stop() == 0
        done = app.run("sync")
        assert (done.returncode, done.stdout) == (0, f"Synced {entries} entries\n"), done.stderr
        assert app.sql("SELECT count(*) FROM stock_entries").strip() == str(entries)
        assert app.sql("PRAGMA integrity_check").strip() == "ok"
    finally:
        cloud.close()
