"""Who may use the print server from another computer, against the real binary.

The till runs in a network namespace of the test's own, joined by a veth pair to a second namespace that
plays the shop's other device (a tablet): 198.51.100.10 is the till, 198.51.100.20 the tablet. A second
loopback address would still be this computer, so only a real second host shows what the network sees.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import uuid
from pathlib import Path

import pytest

TILL_IP = "198.51.100.10"
DEVICE_IP = "198.51.100.20"
KEY_LINE = re.compile(r"^Device key: ([0-9a-f]{32})$", re.M)


def can_make_namespaces():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    probe = f"kprobe{uuid.uuid4().hex[:8]}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return made


def on_a_shop_network(test):
    test = pytest.mark.skipif(not can_make_namespaces(), reason="needs root to make network namespaces")(test)
    # Wine's server makes a program's sockets, in the server's own network namespace: the program
    # would listen outside the till's.
    return pytest.mark.not_under_wine("the sockets live in the wineserver's network namespace, not the till's")(test)


def run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


class ShopNetwork:
    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        self.till, self.device = f"ktill{tag}", f"kdev{tag}"
        run("ip", "netns", "add", self.till)
        run("ip", "netns", "add", self.device)
        run("ip", "link", "add", f"kt{tag}", "netns", self.till, "type", "veth", "peer", "name", f"kd{tag}",
            "netns", self.device)
        for ns, link, address in ((self.till, f"kt{tag}", TILL_IP), (self.device, f"kd{tag}", DEVICE_IP)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", link)
            run("ip", "-n", ns, "link", "set", link, "up")
        # The till finds its LAN address on the interface of its default route.
        run("ip", "-n", self.till, "route", "add", "default", "via", "198.51.100.1")

    def close(self):
        for ns in (self.till, self.device):
            run("ip", "netns", "del", ns, check=False)

    def curl(self, ns, method, url, headers=(), body=None):
        """(status, headers as a lower-case dict, body bytes), or None when no connection stood."""
        with tempfile.NamedTemporaryFile() as head, tempfile.NamedTemporaryFile() as out:
            cmd = ["ip", "netns", "exec", ns, "curl", "-sS", "--noproxy", "*", "--max-time", "10", "-X", method,
                   "-D", head.name, "-o", out.name, url]
            for header in headers:
                cmd += ["-H", header]
            if body is not None:
                cmd += ["--data-binary", body]
            done = subprocess.run(cmd, capture_output=True)
            if done.returncode == 7:  # could not connect
                return None
            assert done.returncode == 0, done.stderr
            lines = Path(head.name).read_bytes().decode().split("\r\n")
            status = int(lines[0].split()[1])
            fields = {}
            for line in lines[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    fields[name.strip().lower()] = value.strip()
            return status, fields, Path(out.name).read_bytes()

    def from_device(self, method, path, **kwargs):
        return self.curl(self.device, method, f"http://{TILL_IP}:3977{path}", **kwargs)

    def from_till(self, method, path, host="127.0.0.1", **kwargs):
        return self.curl(self.till, method, f"http://{host}:3977{path}", **kwargs)


@pytest.fixture
def shop():
    network = ShopNetwork()
    yield network
    network.close()


def till_program(korvel, shop):
    app = korvel()
    app.prefix = ["ip", "netns", "exec", shop.till]
    return app


def qr_text(png: bytes, tmp_path) -> str:
    image = tmp_path / f"qr-{uuid.uuid4().hex[:6]}.png"
    image.write_bytes(png)
    decoded = subprocess.run(["zbarimg", "--raw", "-q", str(image)], capture_output=True, text=True)
    assert decoded.returncode == 0, decoded.stderr
    return decoded.stdout.strip()


def set_mode(app, *args):
    done = app.run("set-lan-access", *args)
    assert done.returncode == 0, done.stderr
    return done.stdout


@on_a_shop_network
def test_open_is_the_default_and_answers_everyone(korvel, shop, tmp_path):
    app = till_program(korvel, shop).start(wait_for="Print server listening on http://0.0.0.0:3977")
    status, headers, body = shop.from_device("GET", "/print/status")
    assert status == 200 and json.loads(body) == {"status": "disconnected", "printerName": None}
    status, _, png = shop.from_device("GET", "/print/qr")
    assert status == 200
    assert qr_text(png, tmp_path) == f'{{"ip":"{TILL_IP}","port":3977}}'
    status, headers, _ = shop.from_device("OPTIONS", "/print/receipt",
                                          headers=["Origin: http://localhost:3001",
                                                   "Access-Control-Request-Method: POST"])
    assert status == 200 and headers["access-control-allow-headers"] == "*"
    status, _, body = shop.from_device("POST", "/print/cash-drawer")
    assert status == 503 and json.loads(body)["message"] == "No printer configured"
    app.stop()


@on_a_shop_network
def test_key_mode_asks_other_computers_for_the_device_key(korvel, shop, tmp_path):
    app = till_program(korvel, shop)
    reply = set_mode(app, "key")
    assert reply.startswith("LAN access: key")
    key = KEY_LINE.search(reply).group(1)
    app.start(wait_for="Print server listening on http://0.0.0.0:3977")

    refused = [
        ([], "Device key required: send Authorization: Bearer <device key> (shown on the till's status page)"),
        (["Authorization: Bearer " + "0" * 32], "Device key not accepted: use the key shown on the till's status page"),
        (["Authorization: Basic " + key], "Device key required: send Authorization: Bearer <device key> "
                                          "(shown on the till's status page)"),
        (["Authorization: Bearer " + key[:-1]], "Device key not accepted: use the key shown on the till's status page"),
    ]
    for method, path in [("GET", "/print/status"), ("GET", "/print/qr"), ("POST", "/print/cash-drawer"),
                         ("POST", "/pair"), ("POST", "/print/receipt"), ("GET", "/nowhere")]:
        for headers, text in refused:
            status, fields, body = shop.from_device(method, path, headers=headers)
            assert (status, body.decode()) == (401, text), (method, path, headers)
            assert fields["content-type"] == "text/plain; charset=utf-8"
            assert fields["www-authenticate"] == "Bearer"
    # Nothing was paired by the refused requests.
    assert "paired" not in app.log().lower().replace("not paired", "")

    bearer = ["Authorization: Bearer " + key]
    status, _, body = shop.from_device("GET", "/print/status", headers=bearer)
    assert status == 200 and json.loads(body)["status"] == "disconnected"
    status, _, body = shop.from_device("POST", "/print/cash-drawer", headers=bearer)
    assert status == 503 and json.loads(body)["message"] == "No printer configured"
    # The scheme's name in any letter case, as HTTP allows.
    status, _, _ = shop.from_device("GET", "/print/status", headers=["Authorization: bearer " + key])
    assert status == 200

    # Preflights carry no credentials: answered without the key, naming Authorization.
    status, fields, _ = shop.from_device("OPTIONS", "/print/receipt",
                                         headers=["Origin: http://localhost:3001",
                                                  "Access-Control-Request-Method: POST",
                                                  "Access-Control-Request-Headers: authorization,content-type"])
    assert status == 200
    assert "Authorization" in [h.strip() for h in fields["access-control-allow-headers"].split(",")]

    # This computer needs no key; its own LAN address is another computer's.
    status, _, png = shop.from_till("GET", "/print/qr")
    assert status == 200
    assert qr_text(png, tmp_path) == f'{{"ip":"{TILL_IP}","port":3977,"key":"{key}"}}'
    assert shop.from_till("GET", "/print/status", host="localhost")[0] == 200
    for method, path in [("GET", "/print/status"), ("POST", "/print/cash-drawer"), ("POST", "/pair")]:
        assert shop.from_till(method, path, host=TILL_IP)[0] == 401, path
    # Only the pairing code, which the status window loads by the till's LAN address.
    status, _, png = shop.from_till("GET", "/print/qr", host=TILL_IP)
    assert status == 200 and qr_text(png, tmp_path) == f'{{"ip":"{TILL_IP}","port":3977,"key":"{key}"}}'
    assert shop.from_device("GET", "/print/qr")[0] == 401
    app.stop()

    # A new key: the old one no longer opens anything.
    renewed = KEY_LINE.search(set_mode(app, "key", "--renew")).group(1)
    assert renewed != key
    again = KEY_LINE.search(set_mode(app, "key")).group(1)
    assert again == renewed, "choosing key again keeps the key the tablets have"
    app.start(wait_for="Print server listening on http://0.0.0.0:3977")
    assert shop.from_device("GET", "/print/status", headers=bearer)[0] == 401
    assert shop.from_device("GET", "/print/status", headers=["Authorization: Bearer " + renewed])[0] == 200
    app.stop()
    # Stored protected, like the cloud token.
    stored = app.sql("SELECT value FROM settings WHERE key = 'server.lan_key'")
    assert renewed not in stored and stored.strip()


@on_a_shop_network
def test_off_answers_only_this_computer(korvel, shop, tmp_path):
    app = till_program(korvel, shop)
    assert set_mode(app, "off").strip() == "LAN access: off (the print server answers only this computer)"
    app.start(wait_for="Print server listening on http://127.0.0.1:3977")
    assert shop.from_device("GET", "/print/status") is None
    assert shop.from_till("GET", "/print/status", host=TILL_IP) is None
    status, _, png = shop.from_till("GET", "/print/qr")
    assert status == 200 and qr_text(png, tmp_path) == '{"ip":"127.0.0.1","port":3977}'
    app.stop()

    assert set_mode(app, "open").strip() == "LAN access: open (every device on the network may use the print server)"
    app.start(wait_for="Print server listening on http://0.0.0.0:3977")
    assert shop.from_device("GET", "/print/status")[0] == 200
    app.stop()


@on_a_shop_network
def test_the_running_program_applies_a_change_at_once(korvel, shop):
    app = till_program(korvel, shop).start(wait_for="Print server listening on http://0.0.0.0:3977")
    assert shop.from_device("GET", "/print/status")[0] == 200
    reply = set_mode(app, "key")
    assert reply.splitlines()[0].endswith("; applied by the running program"), reply
    key = KEY_LINE.search(reply).group(1)
    assert shop.from_device("GET", "/print/status")[0] == 401
    assert shop.from_device("GET", "/print/status", headers=["Authorization: Bearer " + key])[0] == 200

    assert set_mode(app, "off").startswith("LAN access: off")
    app.wait_for_log("Print server listening on http://127.0.0.1:3977")
    assert shop.from_device("GET", "/print/status") is None
    assert shop.from_till("GET", "/print/status")[0] == 200

    set_mode(app, "open")
    for _ in range(100):  # the listener binds every interface again a moment later
        reached = shop.from_device("GET", "/print/status")
        if reached:
            break
    assert reached and reached[0] == 200
    assert app.stop() == 0


@pytest.mark.parametrize("args, error", [
    ([], "set-lan-access needs off, key or open"),
    (["closed"], "set-lan-access takes off, key or open, not 'closed'"),
    (["open", "--renew"], "--renew goes with key"),
    (["key", "--again"], "unknown argument '--again'"),
])
def test_set_lan_access_refuses_bad_arguments(korvel, args, error):
    done = korvel().run("set-lan-access", *args)
    assert done.returncode == 2
    assert error in done.stderr
