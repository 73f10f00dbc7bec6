"""USB and serial printers on Linux, with pseudo-terminals standing in for the devices: the
program writes to the device node (the terminal's slave side), the fake printer reads the
master side, answers the status query and can vanish in the middle of a job."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path

import pytest

from conftest import WINDOWS, Korvel
from http_client import request
from pty_printer import PtyPrinter
from sinks import jobs_of_a_network_printer

pytestmark = pytest.mark.skipif(WINDOWS, reason="Linux devices; Windows has its own tests")

JSON = {"Content-Type": "application/json"}
STATUS_QUERY = b"\x10\x04\x01\x10\x04\x02\x10\x04\x04"
READY = {1: 0x12, 2: 0x12, 4: 0x12}
PAPER_OUT = {1: 0x1A, 2: 0x32, 4: 0x7E}
DRAWER_KICK = b"\x1b\x70\x00\x19\xfa"
DENIED = ("Permission denied: add your user to the group lp, or install the package's device rule")


def receipt(number="INV-1", lines=1, copies=None):
    body = {
        "invoiceNumber": number, "shopName": "Corner Shop", "staffName": "Ana",
        "createdAt": "2026-12-15T10:00:00Z", "totalNet": 1000 * lines, "invoiceType": "sale",
        "lines": [{"name": f"Phone {i}\nline", "sellPrice": 1000, "discount": 0, "netPrice": 1000}
                  for i in range(lines)],
    }
    if copies:
        body["copies"] = copies
    return body


@pytest.fixture
def devices():
    made = []

    def make(**kwargs):
        device = PtyPrinter(**kwargs)
        made.append(device)
        return device

    yield make
    for device in made:
        device.close()


def configure(app, *args):
    done = app.run("set-printer", *args)
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize("kind", ["usb", "serial"])
def test_a_receipt_reaches_the_device_byte_for_byte_as_on_the_network(korvel, devices, kind):
    body = receipt(lines=3, copies=2)
    expected = b"".join(jobs_of_a_network_printer(korvel, body))
    device = devices()
    app = korvel()
    configure(app, "--connection-type", kind, "--address", device.path)
    app.start(wait_for="Print server listening")
    response = request("POST", "/print/receipt", json.dumps(body).encode(), JSON)
    assert response.status == 200, response.text
    assert response.json() == {"success": True, "message": "Receipt INV-1 printed (2 copies)"}
    assert device.wait_bytes(len(expected)) == expected
    assert f"Sent {len(expected) // 2} bytes to printer at {device.path}" in app.log()

    drawer = request("POST", "/print/cash-drawer")
    assert drawer.status == 200 and drawer.json()["message"] == "Cash drawer opened"
    assert device.wait_bytes(len(expected) + 5)[len(expected):] == DRAWER_KICK

    status = request("GET", "/print/status").json()
    assert status == {"status": "connected", "printerName": device.path}
    printer = request("GET", "/print/printer").json()
    assert printer["address"] == device.path and printer["lastJob"]["error"] is None


@pytest.mark.parametrize("baud,flow", [("9600", "none"), ("19200", "rts-cts"), ("115200", "xon-xoff")])
def test_the_serial_line_is_set_by_the_program_on_every_open(korvel, devices, baud, flow):
    device = devices()
    # A line left as a console would leave it: 7 bits, even parity, two stop bits, echo, newline translation.
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(device.slave)
    cflag = (cflag & ~termios.CSIZE) | termios.CS7 | termios.PARENB | termios.CSTOPB | termios.CRTSCTS
    termios.tcsetattr(device.slave, termios.TCSANOW, [iflag | termios.IXON | termios.ICRNL, oflag | termios.OPOST |
                                                      termios.ONLCR, cflag, lflag | termios.ECHO | termios.ICANON,
                                                      termios.B1200, termios.B1200, cc])
    app = korvel()
    args = ["--connection-type", "serial", "--address", device.path]
    if baud != "9600":  # 9600 is the default
        args += ["--baud", baud]
    configure(app, *args, "--flow", flow)
    assert app.sql("SELECT key, value FROM settings WHERE key IN ('printer.baud', 'printer.flow') ORDER BY key") == \
        f"printer.baud|{baud}\nprinter.flow|{flow}\n"
    app.start(wait_for="Print server listening")
    response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON)
    assert response.status == 200, response.text

    iflag, oflag, cflag, lflag, ispeed, ospeed = device.line()
    speed = getattr(termios, f"B{baud}")
    assert (ispeed, ospeed) == (speed, speed)
    assert cflag & termios.CSIZE == termios.CS8
    assert not cflag & (termios.PARENB | termios.CSTOPB)
    assert cflag & termios.CLOCAL and cflag & termios.CREAD
    assert bool(cflag & termios.CRTSCTS) == (flow == "rts-cts")
    assert bool(iflag & termios.IXON) == (flow == "xon-xoff") == bool(iflag & termios.IXOFF)
    assert not oflag & termios.OPOST and not lflag & (termios.ECHO | termios.ICANON)
    assert not iflag & termios.ICRNL
    # Nothing of the receipt was translated on the way (the newline in the item name stays a newline).
    assert b"\r\n" not in device.received()


@pytest.mark.parametrize("kind", ["usb", "serial"])
def test_status_read_back_on_the_device(korvel, devices, kind):
    ready = devices(status=READY)
    app = korvel()
    configure(app, "--connection-type", kind, "--address", ready.path, "--status-query", "on")
    app.start(wait_for="Print server listening")
    response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON)
    assert response.status == 200, response.text
    # The device node takes the receipt into its buffer; the printer side reads it a moment later.
    got = ready.wait_bytes(len(STATUS_QUERY) + 1)
    assert got.startswith(STATUS_QUERY)
    status = request("GET", "/print/printer").json()["status"]
    assert status["paper"] == "ok" and status["offline"] is False
    app.stop()

    out = devices(status=PAPER_OUT)
    configure(app, "--connection-type", kind, "--address", out.path)
    app.start(wait_for="Print server listening")
    response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON)
    assert (response.status, response.json()["message"]) == (503, "Printer is out of paper")
    assert out.received() == STATUS_QUERY  # none of the receipt


@pytest.mark.parametrize("kind", ["usb", "serial"])
def test_a_device_that_vanishes_mid_job_fails_the_receipt(korvel, devices, kind):
    device = devices(read_limit=300)
    app = korvel()
    configure(app, "--connection-type", kind, "--address", device.path)
    app.start(wait_for="Print server listening")
    outcome = {}

    def post():
        outcome["response"] = request("POST", "/print/receipt", json.dumps(receipt(lines=4000)).encode(), JSON,
                                      timeout=40)

    sender = threading.Thread(target=post)
    sender.start()
    device.wait_bytes(300)
    time.sleep(0.5)  # the program is now waiting for the device to take more
    assert sender.is_alive(), outcome
    device.vanish()
    sender.join(40)
    response = outcome["response"]
    assert response.status == 500
    assert response.json()["message"] == "Print failed on copy 1: Failed to write to printer: Input/output error"
    assert request("GET", "/print/status").json()["status"] == "disconnected"


def test_a_device_that_does_not_exist(korvel):
    app = korvel()
    configure(app, "--connection-type", "usb", "--address", "/dev/usb/lp9")
    app.start(wait_for="Print server listening")
    response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON)
    assert response.status == 500
    assert response.json()["message"] == \
        "Print failed on copy 1: Cannot connect to printer at /dev/usb/lp9: No such file or directory"
    drawer = request("POST", "/print/cash-drawer")
    assert drawer.json()["message"] == \
        "Cash drawer failed: Cannot connect to printer at /dev/usb/lp9: No such file or directory"


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the program as another user")
def test_permission_denied_on_a_node_of_another_user_says_what_to_do(devices):
    device = devices()
    os.chown(device.path, 0, 0)
    os.chmod(device.path, 0o600)
    # The program runs as another user, with a home of its own that it may write.
    home = Path(tempfile.mkdtemp(prefix="korvel-nobody-"))
    os.chmod(home, 0o755)
    try:
        for sub in ("data", "config"):
            (home / sub).mkdir()
        for path in (home, home / "data", home / "config"):
            os.chown(path, NOBODY, NOBODY)
        app = Korvel(home)
        # A copy of the program that the other user can reach whatever the folders above the build.
        program = home / "korvel-pos"
        shutil.copy(os.environ.get("KORVEL_BIN", "build/debug/src/app/korvel-pos"), program)
        os.chmod(program, 0o755)

        def as_nobody(*args, **kwargs):
            return subprocess.run([str(program), *args],
                                  env=app.env, capture_output=True, text=True, user=NOBODY, group=NOBODY,
                                  extra_groups=[], timeout=30, **kwargs)

        saved = as_nobody("set-printer", "--connection-type", "usb", "--address", device.path)
        assert saved.returncode == 0, saved.stderr
        app.proc = subprocess.Popen([str(program), "--headless"],
                                    env=app.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=open(app.log_path, "wb"), user=NOBODY, group=NOBODY, extra_groups=[])
        app.wait_for_log("Print server listening")
        response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON)
        assert response.status == 500
        assert response.json()["message"] == \
            f"Print failed on copy 1: Cannot connect to printer at {device.path}: {DENIED}"
        assert device.received() == b""
        app.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)


@pytest.mark.parametrize("args,error", [
    (["--connection-type", "parallel", "--address", "/dev/lp0"],
     "Unknown connection type 'parallel': use network, usb, serial or windows"),
    (["--connection-type", "windows", "--address", "EPSON TM-T20III"],
     "Connection type windows is not available on this system"),
    (["--connection-type", "serial", "--address", "/dev/ttyS0", "--baud", "14400"],
     "--baud must be 9600, 19200, 38400, 57600 or 115200, not '14400'"),
    (["--connection-type", "serial", "--address", "/dev/ttyS0", "--flow", "dtr"],
     "--flow must be none, rts-cts or xon-xoff, not 'dtr'"),
])
def test_set_printer_refuses_what_is_not_offered(korvel, args, error):
    app = korvel()
    done = app.run("set-printer", *args)
    assert done.returncode == 2
    assert done.stderr.startswith(f"korvel-pos: {error}\n")


def test_the_serial_line_alone_and_kept_across_changes(korvel):
    app = korvel()
    done = app.run("set-printer", "--baud", "38400")
    assert (done.returncode, done.stdout) == (0, "Printer settings saved\n"), done.stderr
    configure(app, "--connection-type", "serial", "--address", "/dev/ttyUSB0", "--flow", "xon-xoff")
    assert app.sql("SELECT key, value FROM settings WHERE key IN ('printer.baud', 'printer.flow') ORDER BY key") == \
        "printer.baud|38400\nprinter.flow|xon-xoff\n"
    assert app.sql("SELECT connection_type, printer_address FROM printer_config") == "serial|/dev/ttyUSB0\n"


# The printer list reads /dev/usb, /sys/class/usbmisc and /sys/class/tty: a mount namespace of
# the test's own gives the program a machine with one USB printer and one USB serial adapter.
FAKE_MACHINE = r"""
set -e
top="$1"; shift
mount --make-rprivate /
mkdir -p "$top/dev"
mount --rbind /dev "$top/dev"
mount -t tmpfs tmpfs /dev
for node in null zero full random urandom tty ptmx; do touch /dev/$node; mount --bind "$top/dev/$node" /dev/$node; done
mkdir /dev/pts /dev/usb /dev/shm && mount --rbind "$top/dev/pts" /dev/pts
ln -s "$USB_NODE" /dev/usb/lp0
ln -s "$SERIAL_NODE" /dev/ttyUSB0
mount -t tmpfs tmpfs /sys/class
mkdir -p /sys/class/usbmisc/lp0/device /sys/class/tty/ttyUSB0/device /sys/class/tty/ttyS0 /sys/class/tty/ttyS1/device
printf '%s' "$DEVICE_ID" > /sys/class/usbmisc/lp0/device/ieee1284_id
echo 0 > /sys/class/tty/ttyS1/type
exec "$@"
"""


@pytest.fixture
def fake_machine(devices, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a mount namespace")
    usb, serial = devices(), devices()

    def run(*command, **kwargs):
        env = {**kwargs.pop("env", os.environ), "USB_NODE": usb.path, "SERIAL_NODE": serial.path,
               "DEVICE_ID": "MFG:EPSON;CMD:ESC/POS;MDL:TM-T20III;CLS:PRINTER;"}
        return subprocess.Popen(["unshare", "-m", "sh", "-c", FAKE_MACHINE, "sh", str(tmp_path), *command],
                                env=env, **kwargs)

    run.usb, run.serial = usb, serial
    return run


LISTED = [
    {"connectionType": "usb", "address": "/dev/usb/lp0", "label": "Epson TM-T20III on USB", "maker": "EPSON",
     "model": "TM-T20III", "driver": None, "port": None, "dataType": None},
    {"connectionType": "serial", "address": "/dev/ttyUSB0", "label": "Serial port /dev/ttyUSB0", "maker": None,
     "model": None, "driver": None, "port": None, "dataType": None},
]


def test_list_printers_names_the_usb_printer_and_the_serial_ports(fake_machine, home):
    bin_path = os.environ.get("KORVEL_BIN", "build/debug/src/app/korvel-pos")
    listing = fake_machine(bin_path, "list-printers", "--json", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = listing.communicate(timeout=30)
    assert listing.returncode == 0, err
    assert json.loads(out) == LISTED
    plain = fake_machine(bin_path, "list-printers", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = plain.communicate(timeout=30)
    assert out.decode() == ("usb\t/dev/usb/lp0\tEpson TM-T20III on USB\n"
                            "serial\t/dev/ttyUSB0\tSerial port /dev/ttyUSB0\n")


def test_the_printer_list_route_and_a_print_through_the_listed_node(fake_machine, korvel):
    app = korvel()
    configure(app, "--connection-type", "usb", "--address", "/dev/usb/lp0")
    log = open(app.log_path, "wb")
    proc = fake_machine(os.environ.get("KORVEL_BIN", "build/debug/src/app/korvel-pos"), "--headless", env=app.env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    app.proc = proc
    try:
        app.wait_for_log("Print server listening")
        listed = request("GET", "/print/printers")
        assert listed.status == 200 and listed.headers["content-type"] == "application/json"
        assert listed.json() == LISTED
        response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON)
        assert response.status == 200, response.text
        assert fake_machine.usb.wait_bytes(1).startswith(b"\x1b@")
    finally:
        app.stop()


# Run inside a network namespace of the test's own, where the loopback device also carries
# an address that is not loopback: a request from it is another computer's.
OTHER_COMPUTER = r"""
import json, os, socket, subprocess, sys, time
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", "10.250.0.1/32", "dev", "lo"], check=True)
log = open(sys.argv[2], "wb")
app = subprocess.Popen([sys.argv[1], "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
def get(source):
    for _ in range(500):
        try:
            conn = socket.create_connection((source, 3977), source_address=(source, 0), timeout=5)
            break
        except OSError:
            time.sleep(0.02)
    conn.sendall(b"GET /print/printers HTTP/1.1\r\nHost: 127.0.0.1:3977\r\nConnection: close\r\n\r\n")
    answer = b""
    while chunk := conn.recv(4096):
        answer += chunk
    conn.close()
    return answer.decode()
try:
    print(json.dumps({"other": get("10.250.0.1"), "this": get("127.0.0.1")}))
finally:
    app.terminate()
    app.wait()
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="needs a network namespace")
def test_the_printer_list_is_for_this_computer_only(home):
    app = Korvel(home)
    done = subprocess.run(["unshare", "-n", sys.executable, "-c", OTHER_COMPUTER,
                           os.environ.get("KORVEL_BIN", "build/debug/src/app/korvel-pos"), str(app.log_path)],
                          env=app.env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr + app.log()
    answers = json.loads(done.stdout)
    assert answers["other"].startswith("HTTP/1.1 403"), answers["other"]
    assert answers["other"].endswith("\r\n\r\nThe printer list is only given to this computer")
    assert answers["this"].startswith("HTTP/1.1 200")


def test_a_running_program_takes_a_new_serial_line_at_once(korvel, devices):
    device = devices()
    app = korvel()
    configure(app, "--connection-type", "serial", "--address", device.path)
    app.start(wait_for="Print server listening")
    changed = app.run("set-printer", "--baud", "57600", "--flow", "xon-xoff")
    assert changed.returncode == 0, changed.stderr
    assert changed.stdout.startswith("Printer settings saved")
    response = request("POST", "/print/receipt", json.dumps(receipt()).encode(), JSON)
    assert response.status == 200, response.text
    iflag, oflag, cflag, lflag, ispeed, ospeed = device.line()
    assert (ispeed, ospeed) == (termios.B57600, termios.B57600)
    assert iflag & termios.IXON and iflag & termios.IXOFF
