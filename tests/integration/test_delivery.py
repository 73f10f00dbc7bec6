"""A receipt is answered "printed" only when the printer has every byte: the real binary
on loopback against fake printers that talk, answer late, reset, close at once, never
read or read slowly. Every receipt either arrives whole and is answered 200, or is
answered with a failure; never 200 with fewer bytes."""
import json
import random
import threading
import time

import pytest

from conftest import WINDOWS
from cups_server import free_port
from fake_printers import FakePrinter
from http_client import request

JSON = {"Content-Type": "application/json"}
WRITE_TIMEOUT = 30


def receipt(number="INV-0001", lines=100, **overrides):
    body = {
        "invoiceNumber": number, "shopName": "Corner Shop", "staffName": "Ana", "createdAt": "2026-12-15T10:00:00Z",
        "lines": [{"name": f"Item {i:04d} with a longer name", "sellPrice": 1000, "discount": 0, "netPrice": 1000}
                  for i in range(lines)],
        "totalNet": 1000 * lines, "invoiceType": "sale",
    }
    body.update(overrides)
    return body


@pytest.fixture
def printers():
    made = []

    def make(**kwargs):
        printer = FakePrinter(**kwargs)
        made.append(printer)
        return printer

    yield make
    for printer in made:
        printer.close()


def reference_bytes(printers, serving, body, *settings):
    """What a healthy printer receives for the body."""
    good = printers()
    app = serving(good.address, *settings)
    reply = request("POST", "/print/receipt", body=body, timeout=30)
    assert reply.status == 200, reply.body
    assert app.stop() == 0
    [job] = good.whole_jobs()
    return job


FAILED = "Print failed on copy 1: Failed to write to printer: the printer "


# Wine answers no acknowledged count and does not always pass on a reset that follows the printer's close
# (Windows does both), so there a printer that takes nothing can pass for one that took the job.
WINE_EARLY_CLOSE = pytest.mark.not_under_wine("Wine does not always tell a reset after the printer's close")


@pytest.mark.parametrize("behaviour, settings, printed", [
    ({"greeting": b"\x14\x00\x00\x0f"}, (), True),         # an automatic status report at connect
    ({"status_delay": 1.5}, ("--status-query", "on"), True),  # DLE EOT answered after the 1 s wait
    pytest.param({"reset_after": 100}, (), False, marks=WINE_EARLY_CLOSE),
    pytest.param({"close_at_once": True}, (), False, marks=WINE_EARLY_CLOSE),
], ids=["status-report-at-connect", "late-status-answer", "reset-after-100-bytes", "closes-at-once"])
def test_a_receipt_is_printed_whole_or_failed(printers, serving, behaviour, settings, printed):
    expected = reference_bytes(printers, serving, receipt(), *settings)
    assert len(expected) > 8000
    printer = printers(**behaviour)
    app = serving(printer.address, *settings)
    reply = request("POST", "/print/receipt", body=receipt(), timeout=30)
    if printed:
        assert reply.status == 200, reply.body
        assert reply.json()["message"] == "Receipt INV-0001 printed (1 copies)"
        assert printer.whole_jobs() == [expected]
    else:
        assert reply.status == 500, reply.body
        message = reply.json()["message"]
        assert message.startswith(FAILED), message
        assert f" of {len(expected)} bytes" in message or f"all {len(expected)} bytes" in message, message
        assert expected not in printer.whole_jobs()
        assert f"ERROR korvel_pos::http_server::routes: {message}" in app.log()
    assert app.stop() == 0


@WINE_EARLY_CLOSE
@pytest.mark.parametrize("behaviour", [{"reset_after": 2}, {"close_at_once": True}], ids=["reset", "closes-at-once"])
def test_the_drawer_kick_is_confirmed_too(printers, serving, behaviour):
    printer = printers(**behaviour)
    app = serving(printer.address)
    reply = request("POST", "/print/cash-drawer", timeout=30)
    assert reply.status == 500, reply.body
    assert reply.json()["message"].startswith("Cash drawer failed: Failed to write to printer: the printer ")
    good = printers()
    assert app.run("set-printer", "--address", good.address).returncode == 0
    app.stop()
    app.start(wait_for="Print server listening")
    reply = request("POST", "/print/cash-drawer", timeout=30)
    assert reply.status == 200 and reply.json()["message"] == "Cash drawer opened"
    assert good.whole_jobs() == [b"\x1b\x70\x00\x19\xfa"]
    assert app.stop() == 0


def test_a_printer_that_never_reads_gets_no_receipt_answered_printed(printers, serving):
    """Receipts that the kernel's buffers would take whole are not printed until the printer has them."""
    printer = printers(never_read=True)
    app = serving(printer.address)
    outcomes = {}

    def post(number):
        outcomes[number] = request("POST", "/print/receipt", body=receipt(number, lines=700), timeout=WRITE_TIMEOUT + 20)

    threads = [threading.Thread(target=post, args=(f"INV-{i:04d}",)) for i in range(4)]
    started = time.monotonic()
    for t in threads:
        t.start()
        time.sleep(0.1)
    time.sleep(2)
    assert not outcomes, "nothing may be answered while the printer has not read a byte"
    for t in threads:
        t.join(WRITE_TIMEOUT + 30)
    assert WRITE_TIMEOUT - 2 <= time.monotonic() - started <= WRITE_TIMEOUT + 10
    text = f"Failed to write to printer: timed out (no byte accepted for {WRITE_TIMEOUT} s)"
    for number, reply in outcomes.items():
        assert reply.status == 500, (number, reply.body)
        assert reply.json()["message"] == f"Print failed on copy 1: {text}"
    assert app.stop(timeout=15) == 0


def test_a_slow_steady_printer_never_times_out(printers, serving):
    """A job that takes the printer longer than the write time-out to read, at 20 KB/s."""
    body = receipt("INV-SLOW", lines=0, thermalStyle="detailed")
    body["lines"] = [{"name": "", "sellPrice": 0, "discount": 0, "netPrice": 0}] * 8000
    expected = reference_bytes(printers, serving, body)
    assert len(expected) > 20_000 * (WRITE_TIMEOUT + 5), len(expected)
    printer = printers(rate=20_000)
    app = serving(printer.address)
    started = time.monotonic()
    reply = request("POST", "/print/receipt", body=body, timeout=120)
    assert reply.status == 200, reply.body
    assert time.monotonic() - started > WRITE_TIMEOUT
    assert printer.whole_jobs() == [expected]
    assert app.stop() == 0


@WINE_EARLY_CLOSE
def test_sixty_four_clients_with_random_printer_faults(printers, serving):
    """Every 2xx receipt arrived whole at the printer; no 2xx for one that did not."""
    expected = reference_bytes(printers, serving, receipt("INV-0000", lines=40))
    picks = random.Random(24)
    plan = {}

    def faults(index):
        if index not in plan:
            plan[index] = picks.choice([
                {}, {}, {}, {"greeting": b"\x14\x00\x00\x0f"}, {"reset_after": picks.randint(1, 3000)},
                {"close_at_once": True}])
        return plan[index]

    printer = printers(faults=faults)
    app = serving(printer.address)
    outcomes = {}
    lock = threading.Lock()

    def post(number):
        reply = request("POST", "/print/receipt", body=receipt(number, lines=40), timeout=60)
        with lock:
            outcomes[number] = reply

    threads = [threading.Thread(target=post, args=(f"INV-{i:04d}",)) for i in range(1, 65)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert len(outcomes) == 64
    whole = printer.whole_jobs()
    printed = 0
    for number, reply in outcomes.items():
        job = expected.replace(b"INV-0000", number.encode())
        if reply.status == 200:
            printed += 1
            assert job in whole, f"{number} answered 200 but did not arrive whole"
        else:
            assert reply.status in (500, 503), reply.body
            assert job not in whole or reply.status == 500, number
    assert printed >= 20, printed
    assert app.proc.poll() is None
    assert app.stop() == 0


def test_large_receipts_for_a_stalled_printer_are_bounded_in_bytes(printers, serving):
    """Waiting receipts hold their requests only, up to 16 MB per printer; beyond it, 503 at once."""
    printer = printers(never_read=True)
    app = serving(printer.address)
    body = receipt("INV-LARGE", lines=0)
    body["lines"] = [{"name": "n" * 1200, "sellPrice": 1, "discount": 0, "netPrice": 1}] * 1100
    data = json.dumps(body).encode()
    outcomes = []
    lock = threading.Lock()

    def post():
        try:
            reply = request("POST", "/print/receipt", body=data, headers=JSON, timeout=WRITE_TIMEOUT + 30)
        except OSError as e:
            reply = e
        with lock:
            outcomes.append((time.monotonic(), reply))

    started = time.monotonic()
    threads = [threading.Thread(target=post, daemon=True) for _ in range(16)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with lock:
            if sum(1 for _, r in outcomes if getattr(r, "status", None) == 503) >= 4:
                break
        time.sleep(0.05)
    with lock:
        busy = [(at, r) for at, r in outcomes if getattr(r, "status", None) == 503]
    assert len(busy) >= 4, outcomes
    for at, reply in busy:
        assert at - started < 15
        assert reply.json() == {"success": False,
                                "message": "Printer is busy: 16 MB of jobs are already waiting, try again in a moment"}
    if not WINDOWS:  # under Wine the process is Wine's loader's
        status = open(f"/proc/{app.proc.pid}/status").read()
        rss_kb = int(next(line for line in status.splitlines() if line.startswith("VmRSS")).split()[1])
        assert rss_kb < 400_000, rss_kb  # the laid-out copies of them all would be several times more
    app.proc.kill()
    app.proc.wait()


def test_the_job_log_tells_what_printed_newest_first(printers, serving):
    good = printers()
    app = serving(good.address)
    assert request("GET", "/print/jobs").json() == []
    body = receipt("INV-0007", lines=3, copies=2, customerName="Jane Customer", customerPhone="555-0100")
    assert request("POST", "/print/receipt", body=body, timeout=30).status == 200
    assert request("POST", "/print/cash-drawer", timeout=30).status == 200
    copies = good.whole_jobs()
    assert len(copies) == 3
    assert app.stop() == 0, app.log()

    if WINDOWS:  # Wine does not always tell a reset after the printer's close: a printer that is not there
        broken = f"127.0.0.1:{free_port()}"
    else:
        broken = printers(reset_after=10).address
    assert app.run("set-printer", "--address", broken).returncode == 0
    app.start(wait_for="Print server listening")
    failed = request("POST", "/print/receipt", body=receipt("INV-0008"), timeout=30)
    assert failed.status == 500
    reply = request("GET", "/print/jobs")
    assert reply.status == 200 and reply.headers["content-type"] == "application/json"
    assert b"Jane" not in reply.body and b"555-0100" not in reply.body and b"Corner Shop" not in reply.body
    jobs = reply.json()
    assert [list(job) for job in jobs] == [
        ["id", "time", "kind", "invoiceNumber", "copy", "bytes", "acknowledged", "ok", "message"]] * 4
    newest, drawer, second, first = jobs
    assert [j["id"] for j in jobs] == sorted((j["id"] for j in jobs), reverse=True)
    assert newest["kind"] == "receipt" and newest["invoiceNumber"] == "INV-0008" and newest["copy"] == 1
    assert newest["ok"] is False
    assert failed.json()["message"] == "Print failed on copy 1: " + newest["message"]
    if WINDOWS:
        assert newest["acknowledged"] == 0
    else:
        assert newest["acknowledged"] < newest["bytes"]
    assert drawer == {**drawer, "kind": "drawer", "invoiceNumber": None, "copy": 1, "bytes": 5, "acknowledged": 5,
                      "ok": True, "message": "Printed"}
    for job, copy, sent in ((first, 1, copies[0]), (second, 2, copies[1])):
        assert job == {**job, "kind": "receipt", "invoiceNumber": "INV-0007", "copy": copy, "bytes": len(sent),
                       "acknowledged": len(sent), "ok": True, "message": "Printed"}
        assert job["time"].endswith("+00:00")
    log = app.log()
    assert "INFO korvel_pos::printer::thermal: Print job receipt INV-0008: failed on part 1: " in log
    assert app.stop() == 0
    assert app.sql("PRAGMA user_version").strip() == "2"


def test_without_the_watch_setting_nothing_connects_but_a_job(printers, serving):
    printer = printers()
    app = serving(printer.address)
    for _ in range(5):
        assert request("GET", "/print/status").json() == {"status": "disconnected", "printerName": None}
        assert request("GET", "/print/printer").json()["lastSeen"] is None
        time.sleep(0.1)
    assert printer.received() == []
    assert app.stop() == 0


def test_the_watch_probe_tells_reachability_and_the_model(printers, serving):
    printer = printers(status_delay=0, model="TM-T88V")
    app = serving(printer.address, "--watch", "on", "--status-query", "on")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and request("GET", "/print/status").json()["status"] != "connected":
        time.sleep(0.05)
    assert request("GET", "/print/status").json() == {"status": "connected", "printerName": "TM-T88V"}
    seen = request("GET", "/print/printer").json()["lastSeen"]
    assert seen["how"] == "probe" and seen["at"].endswith("+00:00")
    # Reads within 10 s of what is known start no other probe; a probe prints nothing.
    for _ in range(10):
        request("GET", "/print/status")
        time.sleep(0.1)
    assert printer.received() == [b"\x10\x04\x01\x10\x04\x02\x10\x04\x04\x1dIC"]
    assert request("GET", "/print/jobs").json() == []
    # A job is knowledge too, and keeps the model's name.
    assert request("POST", "/print/receipt", body=receipt(lines=2), timeout=30).status == 200
    assert request("GET", "/print/printer").json()["lastSeen"]["how"] == "job"
    assert request("GET", "/print/status").json() == {"status": "connected", "printerName": "TM-T88V"}
    assert app.stop() == 0


def test_the_watch_probe_finds_a_printer_switched_off(printers, serving):
    printer = printers()
    app = serving(printer.address, "--watch", "on")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and request("GET", "/print/status").json()["status"] != "connected":
        time.sleep(0.05)
    assert request("GET", "/print/status").json()["status"] == "connected"
    printer.close()
    time.sleep(10.2)
    # A read starts the probe that finds the printer gone (it answers without waiting for it).
    request("GET", "/print/status")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and request("GET", "/print/status").json()["status"] != "disconnected":
        time.sleep(0.05)
    assert request("GET", "/print/status").json()["status"] == "disconnected"
    assert request("GET", "/print/printer").json()["lastSeen"]["how"] == "probe"
    assert app.stop() == 0
