"""Windows printers and COM ports of korvel-pos.exe under Wine: the spooler end to end
through a CUPS raw queue of the test's own whose socket leads to a fake printer, a COM port
that Wine maps to a pseudo-terminal, the printer list, and a printer that does not exist."""
import json
import tempfile
import termios
from pathlib import Path

import pytest

import cups_server
from conftest import WINDOWS, WINE_PREFIX
from http_client import request
from pty_printer import PtyPrinter
from sinks import FaultySink, jobs_of_a_network_printer

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows program under Wine")

JSON = {"Content-Type": "application/json"}
DRAWER_KICK = b"\x1b\x70\x00\x19\xfa"
STATUS_QUERY = b"\x10\x04\x01\x10\x04\x02\x10\x04\x04"
READY = {1: 0x12, 2: 0x12, 4: 0x12}
PAPER_OUT = {1: 0x1A, 2: 0x32, 4: 0x7E}
QUEUE = "Korvel Receipt"


def receipt(number="INV-7", lines=3, copies=None):
    body = {
        "invoiceNumber": number, "shopName": "Corner Shop", "staffName": "Ana",
        "createdAt": "2026-12-15T10:00:00Z", "totalNet": 1000 * lines, "invoiceType": "sale",
        "lines": [{"name": f"Phone {i}", "sellPrice": 1000, "discount": 0, "netPrice": 1000} for i in range(lines)],
    }
    if copies:
        body["copies"] = copies
    return body


@pytest.fixture
def spooler():
    """A CUPS daemon with one raw queue that leads to a fake printer; both stopped afterwards."""
    if not cups_server.available():
        pytest.skip("CUPS (Debian's cups) is not installed")
    sink = FaultySink(("read",))
    cups = cups_server.CupsServer(Path(tempfile.mkdtemp(prefix="korvel-cups-")))
    try:
        cups.start()
        cups.add_raw_queue(QUEUE.replace(" ", "_"), f"socket://{sink.address}")
        cups.sink = sink
        yield cups
    finally:
        cups.stop()
        sink.close()


def program(korvel, cups):
    return korvel(env_extra={"CUPS_SERVER": cups.server})


def configure(app, *args):
    done = app.run("set-printer", *args)
    assert done.returncode == 0, done.stderr
    return done


def test_the_printer_list_names_the_windows_printers_and_com_ports(korvel, spooler):
    app = program(korvel, spooler)
    listed = app.run("list-printers", "--json", timeout=120)
    assert listed.returncode == 0, listed.stderr
    printers = json.loads(listed.stdout)
    # Wine names a CUPS queue's printer after it; its driver is the queue's and its port "CUPS:<queue>".
    ours = [p for p in printers if p["connectionType"] == "windows" and p["address"] == QUEUE.replace(" ", "_")]
    assert ours == [{"connectionType": "windows", "address": "Korvel_Receipt",
                     "label": "Korvel_Receipt (Windows printer)", "maker": None, "model": None,
                     "driver": ours[0]["driver"], "port": "CUPS:Korvel_Receipt", "dataType": "RAW"}]
    assert ours[0]["driver"]
    assert all(p["connectionType"] in ("windows", "serial") for p in printers)
    assert [p["address"][:3] for p in printers if p["connectionType"] == "serial"] == \
        ["COM"] * sum(p["connectionType"] == "serial" for p in printers)
    plain = app.run("list-printers", timeout=120)
    assert "windows\tKorvel_Receipt\tKorvel_Receipt (Windows printer)\t" in plain.stdout
    assert "\tCUPS:Korvel_Receipt\tRAW\n" in plain.stdout


def test_a_receipt_through_the_spooler_reaches_the_printer_byte_for_byte(korvel, spooler):
    body = receipt(copies=2)
    expected = jobs_of_a_network_printer(korvel, body, timeout=60)
    app = program(korvel, spooler)
    configure(app, "--connection-type", "windows", "--address", "Korvel_Receipt")
    app.start(wait_for="Print server listening", timeout=60)
    response = request("POST", "/print/receipt", json.dumps(body).encode(), JSON, timeout=60)
    assert response.status == 200, response.text + app.log()
    assert response.json()["message"] == "Receipt INV-7 printed (2 copies)"
    # Each copy is a job of its own, as each is a connection of its own on the network.
    assert spooler.sink.wait_jobs(2, timeout=30) == expected
    drawer = request("POST", "/print/cash-drawer", timeout=60)
    assert drawer.status == 200, drawer.text
    assert spooler.sink.wait_jobs(3, timeout=30)[2] == DRAWER_KICK
    assert request("GET", "/print/status").json() == {"status": "connected", "printerName": "Korvel_Receipt"}


def test_a_printer_that_does_not_exist(korvel, spooler):
    app = program(korvel, spooler)
    configure(app, "--connection-type", "windows", "--address", "Nowhere")
    app.start(wait_for="Print server listening", timeout=60)
    response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON, timeout=60)
    assert response.status == 500
    message = response.json()["message"]
    assert message.startswith("Print failed on copy 1: Cannot connect to printer at Nowhere: "), message
    assert len(message) > len("Print failed on copy 1: Cannot connect to printer at Nowhere: ")
    assert spooler.sink.jobs == []


@pytest.fixture
def com_port():
    """A printer on a pseudo-terminal that Wine offers as COM19 (a dosdevices link to its slave)."""
    port = PtyPrinter(status=READY)
    port.name = "COM19"
    link = Path(WINE_PREFIX) / "dosdevices" / "com19"
    link.unlink(missing_ok=True)
    link.symlink_to(port.path)
    yield port
    link.unlink(missing_ok=True)
    port.close()


def test_a_com_port_that_wine_maps_to_a_pseudo_terminal(korvel, com_port):
    body = receipt()
    expected = b"".join(jobs_of_a_network_printer(korvel, body, timeout=60))
    app = korvel()
    configure(app, "--connection-type", "serial", "--address", com_port.name, "--baud", "19200", "--flow", "rts-cts")
    app.start(wait_for="Print server listening", timeout=60)
    response = request("POST", "/print/receipt", json.dumps(body).encode(), JSON, timeout=60)
    assert response.status == 200, response.text + app.log()
    assert com_port.wait_bytes(len(expected)) == expected
    iflag, oflag, cflag, lflag, ispeed, ospeed = com_port.line()
    assert (ispeed, ospeed) == (termios.B19200, termios.B19200)
    assert cflag & termios.CSIZE == termios.CS8 and not cflag & (termios.PARENB | termios.CSTOPB)
    assert cflag & termios.CRTSCTS


def test_status_read_back_on_a_com_port(korvel, com_port):
    app = korvel()
    configure(app, "--connection-type", "serial", "--address", com_port.name, "--status-query", "on")
    app.start(wait_for="Print server listening", timeout=60)
    response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON, timeout=60)
    assert response.status == 200, response.text + app.log()
    # Written to the port is not yet read from its other end.
    assert com_port.wait_bytes(len(STATUS_QUERY) + 2).startswith(STATUS_QUERY + b"\x1b@")
    assert request("GET", "/print/printer").json()["status"]["paper"] == "ok"
    app.stop()

    com_port.status = PAPER_OUT
    app.start(wait_for="Print server listening", timeout=60)
    before = len(com_port.received())
    response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON, timeout=60)
    assert (response.status, response.json()["message"]) == (503, "Printer is out of paper")
    assert com_port.received()[before:] == STATUS_QUERY
