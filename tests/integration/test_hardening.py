"""What an attacker on the shop's network, a hostile page or a power cut would try, against the real binary."""
import concurrent.futures
import json
import socket
import subprocess
import time

import pytest

from clouds import FakeCloud
from http_client import request

NO_PROXY = {"NO_PROXY": "*", "no_proxy": "*"}


@pytest.fixture
def server(korvel):
    return korvel().start(wait_for="Print server listening on http://0.0.0.0:3977")


def interface_addresses():
    out = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True).stdout
    addresses = []
    for line in out.splitlines():
        fields = line.split()
        address = fields[3].split("/")[0]
        addresses.append(f"[{address}]" if ":" in address else address)
    return addresses


def test_only_the_tills_own_names_are_answered(server):
    answered = ["127.0.0.1:3977", "localhost:3977", "localhost", "pos.localhost:3977", "[::1]:3977",
                socket.gethostname(), socket.gethostname() + ".local:3977", *interface_addresses()]
    misdirected = ["evil.example", "evil.example:3977", "192.0.2.1:3977", "localhost.evil.example:3977", "[2001:db8::1]"]
    for host in answered:
        reply = request("GET", "/print/status", headers={"Host": host})
        assert reply.status == 200, host
    for host in misdirected:
        for method, path in [("GET", "/print/status"), ("GET", "/print/qr"), ("POST", "/print/cash-drawer"),
                             ("OPTIONS", "/pair"), ("GET", "/nowhere")]:
            reply = request(method, path, headers={"Host": host})
            assert (reply.status, reply.body) == (421, b""), (host, method, path)


def test_a_shop_can_name_the_till(korvel):
    app = korvel()
    result = app.run("set-allowed-hosts", "Till.Shop.LAN", "pos-till")
    assert (result.returncode, result.stdout) == (
        0, "Allowed host names saved; the print server uses them from its next start\n"), result.stderr
    assert app.run("set-allowed-hosts", "bad name").returncode == 2
    assert app.run("set-allowed-hosts", "till.shop.lan:3977").returncode == 2
    app.start(wait_for="Print server listening")
    for host in ["till.shop.lan:3977", "POS-TILL"]:
        assert request("GET", "/print/status", headers={"Host": host}).status == 200, host
    assert request("GET", "/print/status", headers={"Host": "shop.lan"}).status == 421
    assert app.stop() == 0
    result = app.run("set-allowed-hosts")
    assert result.stdout == "Allowed host names cleared; the print server uses them from its next start\n"
    app.start(wait_for="Print server listening")
    assert request("GET", "/print/status", headers={"Host": "till.shop.lan"}).status == 421


@pytest.mark.parametrize("origin, asked, granted", [
    ("http://localhost:3002", "true", True),
    ("http://localhost:3002", None, False),
    ("http://localhost:3004", "true", None),  # refused whole: 403
])
def test_private_network_preflight(server, origin, asked, granted):
    headers = {"Origin": origin, "Access-Control-Request-Method": "POST"}
    if asked:
        headers["Access-Control-Request-Private-Network"] = asked
    reply = request("OPTIONS", "/print/receipt", headers=headers)
    if granted is None:
        assert reply.status == 403 and "access-control-allow-private-network" not in reply.headers
        return
    assert reply.status == 200
    assert reply.headers.get("access-control-allow-private-network") == ("true" if granted else None)


def raw_exchange(data: bytes, wait=5.0):
    """Sends bytes, reads until the server closes (or the wait ends); returns (bytes, closed)."""
    with socket.create_connection(("127.0.0.1", 3977), timeout=wait) as s:
        s.sendall(data)
        received, deadline = b"", time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return received, False
            if not chunk:
                return received, True
            received += chunk
        return received, False


def test_a_body_of_unknown_length_is_refused_and_the_connection_closed(server):
    smuggled = b"GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    data = (b"POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: gzip\r\n\r\n" + smuggled)
    received, closed = raw_exchange(data)
    assert closed
    assert received.startswith(b"HTTP/1.1 400 ")
    assert received.count(b"HTTP/1.1") == 1, received


def test_a_body_of_tiny_elements_is_refused_in_one_line(server):
    labels = json.dumps({"invoiceNumber": "I", "shopName": "S", "staffName": "A", "createdAt": "now", "lines": [],
                         "totalNet": 0, "invoiceType": "sale", "copyLabels": [""] * 500_000}).encode()
    assert len(labels) < 2_097_152
    reply = request("POST", "/print/receipt", body=labels, headers={"Content-Type": "application/json"})
    assert reply.status == 422
    assert reply.text == ("Failed to deserialize the JSON body into the target type: invalid length for `copyLabels`: "
                          "more than 50000 elements, expected at most 50000")
    # The server is none the worse for it.
    assert request("GET", "/print/status").status == 200


@pytest.mark.posix_only("the token key file under XDG_CONFIG_HOME (Windows protects the token with DPAPI)")
def test_one_shot_pair_says_when_the_pairing_was_not_stored(korvel, home):
    app = korvel()
    # The key's folder cannot be made: the token cannot be protected, so nothing is stored.
    (home / "config" / "korvel-pos").write_text("a file where the folder should be")
    result = app.run("pair", "--shop-id", "shop-1", stdin="tok-1\n")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines()[-1].startswith("Pairing not saved: Token key folder failed: "), result.stderr
    assert "tok-1" not in result.stderr
    assert app.sql("SELECT count(*) FROM sync_meta").strip() == "0"


@pytest.mark.posix_only("the token key file under XDG_CONFIG_HOME (Windows protects the token with DPAPI)")
def test_a_lost_key_is_a_lost_pairing_and_the_token_never_leaves(korvel, home):
    cloud = FakeCloud()
    try:
        app = korvel(env_extra={"CLOUD_API_URL": cloud.url(), **NO_PROXY})
        assert app.run("pair", "--shop-id", "shop-1", stdin="tok-1\n").returncode == 0
        (home / "config" / "korvel-pos" / "token.key").unlink()
        result = app.run("sync")
        assert (result.returncode, result.stderr.splitlines()[-1]) == (1, "Not paired yet"), result.stderr
        assert result.stderr.count("Stored pairing cannot be read") == 1, result.stderr
        assert cloud.requests == []
        app.start(wait_for="Print server listening")
        assert "Loaded saved pairing" not in app.log()
        assert app.log().count("ERROR korvel_pos::database: Stored pairing cannot be read") == 1
        # Pairing again heals it.
        assert request("POST", "/pair", body={"token": "tok-2", "shopId": "shop-2"}).status == 200
        assert app.stop() == 0
        result = app.run("sync")
        assert result.returncode == 0, result.stderr
        assert ("Authorization", "Bearer tok-2") in cloud.requests[-1]["headers"]
    finally:
        cloud.close()


def test_one_shot_commands_beside_the_running_program_all_save(korvel, printer):
    sink = printer()
    app = korvel()
    app.start(wait_for="Print server listening")
    stop = time.monotonic() + 3

    def keep_pairing():
        # The running program writes too, all the while.
        n = 0
        while time.monotonic() < stop:
            assert request("POST", "/pair", body={"token": f"live-{n}", "shopId": "live"}).status == 200
            n += 1

    def set_printer(i):
        return app.run("set-printer", "--address", f"{sink.address.split(':')[0]}:{9100 + i}", "--paper-width", "58")

    def pair(i):
        return app.run("pair", "--shop-id", f"shop-{i}", stdin=f"tok-{i}\n")

    with concurrent.futures.ThreadPoolExecutor(max_workers=11) as pool:
        writer = pool.submit(keep_pairing)
        runs = [pool.submit(set_printer, i) for i in range(5)] + [pool.submit(pair, i) for i in range(5)]
        results = [run.result() for run in runs]
        writer.result()
    for result in results:
        assert result.returncode == 0, result.stderr
        assert "locked" not in result.stderr, result.stderr
        assert result.stdout in ("Printer config saved and applied\n",
                                 "Paired successfully; applied by the running program\n")
    assert "Failed to save" not in app.log()
    assert app.stop() == 0
    assert app.sql("SELECT paper_width FROM printer_config").strip() == "58"
