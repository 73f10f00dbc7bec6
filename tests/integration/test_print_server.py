"""The print server on port 3977, driven with real HTTP clients and a fake printer."""
import fcntl
import json
import socket
import struct
import subprocess
import time

import pytest

from http_client import read_grey_png, request

VARY = "origin, access-control-request-method, access-control-request-headers"


def receipt(**overrides):
    body = {
        "invoiceNumber": "INV-1", "shopName": "Corner Shop", "staffName": "Ana",
        "createdAt": "2026-12-15T10:00:00Z", "lines": [
            {"name": "Phone", "sellPrice": 1000, "discount": 0, "netPrice": 1000}],
        "totalNet": 1000, "invoiceType": "sale",
    }
    body.update(overrides)
    return body


@pytest.fixture
def server(korvel):
    app = korvel().start(wait_for="Print server listening on http://0.0.0.0:3977")
    return app


@pytest.fixture
def with_printer(korvel, printer):
    def make(**sink_args):
        sink = printer(**sink_args)
        app = korvel()
        saved = app.run("set-printer", "--address", sink.address)
        assert saved.returncode == 0, saved.stderr
        app.start(wait_for="Print server listening")
        return app, sink
    return make


def test_listening_line_and_fresh_status(server):
    assert "INFO korvel_pos::http_server: Print server listening on http://0.0.0.0:3977" in server.log()
    reply = request("GET", "/print/status")
    assert reply.status == 200
    assert reply.headers["content-type"] == "application/json"
    assert reply.body == b'{"status":"disconnected","printerName":null}'
    assert reply.headers["vary"] == VARY
    assert "access-control-allow-origin" not in reply.headers


@pytest.mark.parametrize("method, path, origin, status", [
    ("GET", "/print/status", "http://localhost:3000", 200),
    ("GET", "/print/status", "http://localhost:3003", 200),
    ("GET", "/print/status", "korvel://localhost", 200),
    ("GET", "/print/status", "https://korvel.localhost", 200),
    ("GET", "/print/status", "http://localhost:3004", 403),
    ("GET", "/print/status", "http://127.0.0.1:3000", 403),
    ("GET", "/print/status", "http://localhost:3000/", 403),
    ("GET", "/print/status", "null", 403),
    ("POST", "/print/receipt", "http://evil.example", 403),
    ("OPTIONS", "/print/receipt", "http://localhost:3004", 403),
    ("GET", "/nowhere", "http://localhost:3004", 403),
    ("GET", "/nowhere", "http://localhost:3001", 404),
    ("GET", "/pair", "http://localhost:3001", 405),
])
def test_cross_origin_policy(server, method, path, origin, status):
    reply = request(method, path, headers={"Origin": origin})
    assert reply.status == status
    assert reply.headers["vary"] == VARY
    if status == 403:
        assert reply.body == b""
        assert "access-control-allow-origin" not in reply.headers
    else:
        assert reply.headers["access-control-allow-origin"] == origin
    assert "access-control-allow-credentials" not in reply.headers
    assert "access-control-max-age" not in reply.headers


@pytest.mark.parametrize("path, origin", [
    ("/print/receipt", "http://localhost:3001"),
    ("/no/such/route", "http://localhost:3002"),
    ("/no/such/route", None),
])
def test_preflight_is_answered_by_the_cross_origin_layer(server, path, origin):
    headers = {"Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type"}
    if origin:
        headers["Origin"] = origin
    reply = request("OPTIONS", path, headers=headers)
    assert reply.status == 200
    assert reply.body == b""
    assert reply.headers["access-control-allow-methods"] == "GET,POST,OPTIONS"
    assert reply.headers["access-control-allow-headers"] == "*"
    assert reply.headers["vary"] == VARY
    assert reply.headers.get("access-control-allow-origin") == origin
    assert "access-control-allow-credentials" not in reply.headers
    assert "access-control-max-age" not in reply.headers


def refusal_cases():
    big = b'{"pad":"' + b"x" * (2_097_153 - 10) + b'"}'
    assert len(big) == 2_097_153
    json_ct = {"Content-Type": "application/json"}
    return [
        ("no content type", b"{}", {}, 415, "Expected request with `Content-Type: application/json`"),
        ("text/plain", b"{}", {"Content-Type": "text/plain"}, 415,
         "Expected request with `Content-Type: application/json`"),
        ("too large", big, json_ct, 413, "Failed to buffer the request body: length limit exceeded"),
        ("not JSON", b"{not json", json_ct, 400, "Failed to parse the request body as JSON: "),
        ("cut short", b'{"invoiceNumber":"A"', json_ct, 400, "Failed to parse the request body as JSON: "),
        # The reply quotes where reading stopped; it stays UTF-8 when the body is not.
        ("not UTF-8", b'{"invoiceNumber":"\xff\xfe"}', json_ct, 400, "Failed to parse the request body as JSON: "),
        ("missing invoiceType", json.dumps({k: v for k, v in receipt().items() if k != "invoiceType"}).encode(),
         json_ct, 422, "Failed to deserialize the JSON body into the target type: "),
        ("copies 256", json.dumps(receipt(copies=256)).encode(), json_ct, 422,
         "Failed to deserialize the JSON body into the target type: "),
        ("bad line", json.dumps(receipt(lines=[{"name": "x", "sellPrice": 1, "netPrice": 1}])).encode(), json_ct,
         422, "Failed to deserialize the JSON body into the target type: lines[0]"),
    ]


@pytest.mark.parametrize("name, body, headers, status, prefix", refusal_cases(), ids=lambda c: c if isinstance(c, str) and len(c) < 40 else "")
def test_body_refusals(server, name, body, headers, status, prefix):
    reply = request("POST", "/print/receipt", body=body, headers=headers)
    assert reply.status == status, reply.body[:200]
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert reply.text.startswith(prefix), reply.text
    assert "\n" not in reply.text
    # The server keeps serving after any refusal.
    assert request("GET", "/print/status").status == 200


def test_a_refused_request_does_not_spoil_the_connection(server):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", 3977, timeout=5)
    first = request("POST", "/print/receipt", body=b'{"a":1}', headers={"Content-Type": "text/plain"}, conn=conn)
    assert first.status == 415
    if first.headers.get("connection", "").lower() == "close":
        conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", 3977, timeout=5)
    second = request("GET", "/print/status", conn=conn)
    assert second.status == 200 and second.json()["status"] == "disconnected"


@pytest.mark.parametrize("content_type, first_line", [
    ("application/json", b"HTTP/1.1 100 Continue\r\n"),
    ("text/plain", b"HTTP/1.1 415 Unsupported Media Type\r\n"),
])
def test_a_client_waiting_to_send_its_body_is_told_at_once(server, content_type, first_line):
    body = json.dumps(receipt()).encode()
    with socket.create_connection(("127.0.0.1", 3977), timeout=5) as sock:
        sock.sendall(b"POST /print/receipt HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                     b"Content-Type: " + content_type.encode() + b"\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        reply = sock.recv(65536)
        assert reply.startswith(first_line), reply
        if b"100 Continue" in reply:
            assert reply == b"HTTP/1.1 100 Continue\r\n\r\n"
            sock.sendall(body)
            reply = sock.recv(65536)
            assert reply.startswith(b"HTTP/1.1 503 "), reply


def test_json_with_charset_is_accepted_and_no_printer_gives_503(server):
    reply = request("POST", "/print/receipt", body=json.dumps(receipt()).encode(),
                    headers={"Content-Type": "application/json; charset=utf-8"})
    assert reply.status == 503
    assert reply.body == b'{"success":false,"message":"No printer configured"}'
    drawer = request("POST", "/print/cash-drawer")
    assert drawer.status == 503
    assert drawer.body == b'{"success":false,"message":"No printer configured"}'
    assert " ERROR " not in server.log()
    assert "INFO korvel_pos::http_server::routes: Print receipt: INV-1 (sale)" in server.log()


@pytest.mark.parametrize("copies, printed", [(None, 1), (0, 1), (2, 2), (7, 3)])
def test_copies_with_a_pause_between_them(with_printer, copies, printed):
    app, sink = with_printer()
    body = receipt(copyLabels=["CUSTOMER", "SHOP"])
    if copies is not None:
        body["copies"] = copies
    started = time.monotonic()
    reply = request("POST", "/print/receipt", body=body)
    elapsed = time.monotonic() - started
    assert reply.status == 200
    assert reply.json() == {"success": True, "message": f"Receipt INV-1 printed ({printed} copies)"}
    jobs = sink.wait_jobs(printed)
    time.sleep(0.2)
    assert len(sink.jobs) == printed
    assert elapsed >= 0.3 * (printed - 1)
    assert elapsed < 0.3 * (printed - 1) + 2
    for index, job in enumerate(jobs):
        assert job.startswith(b"\x1b@\x1ba\x01\x1bE\x01\x1b!\x18Corner Shop\n")
        assert job.endswith(b"\x1bd\x03\x1dV\x01")
        label = ["CUSTOMER", "SHOP"][index] if index < 2 else None
        assert (label is not None and f"** {label} **".encode() in job) or (label is None and b"** " not in job)
    log = app.log()
    assert f"Sent {len(jobs[0])} bytes to printer at {sink.address}" in log
    status = request("GET", "/print/status").json()
    assert status == {"status": "connected", "printerName": sink.address}


def test_a_printer_that_refuses_the_second_copy(with_printer):
    app, sink = with_printer(refuse_after=1)
    reply = request("POST", "/print/receipt", body=receipt(copies=3))
    assert reply.status == 500
    message = reply.json()["message"]
    assert reply.json()["success"] is False
    assert message.startswith(f"Print failed on copy 2: Cannot connect to printer at {sink.address}: "), message
    assert len(sink.wait_jobs(1)) == 1
    assert f"ERROR korvel_pos::http_server::routes: {message}" in app.log()
    assert request("GET", "/print/status").json() == {"status": "disconnected", "printerName": sink.address}


def test_cash_drawer_sends_exactly_the_kick(with_printer):
    app, sink = with_printer()
    reply = request("POST", "/print/cash-drawer", body=b"anything at all, not JSON")
    assert reply.status == 200
    assert reply.body == b'{"success":true,"message":"Cash drawer opened"}'
    assert sink.wait_jobs(1) == [b"\x1bp\x00\x19\xfa"]


def test_cash_drawer_failure(korvel):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free_port = s.getsockname()[1]
    app = korvel()
    app.run("set-printer", "--address", f"127.0.0.1:{free_port}")
    app.start(wait_for="Print server listening")
    reply = request("POST", "/print/cash-drawer")
    assert reply.status == 500
    assert reply.json()["message"].startswith(f"Cash drawer failed: Cannot connect to printer at 127.0.0.1:{free_port}: ")
    assert " ERROR " not in app.log()


def test_pairing_is_kept_across_a_restart(server):
    reply = request("POST", "/pair", body={"token": "tok-secret-123", "shopId": "shop-9"})
    assert reply.status == 200
    assert reply.body == b'{"success":true}'
    assert reply.headers["content-type"] == "application/json"
    assert "INFO korvel_pos::http_server::routes: Device paired" in server.log()
    missing = request("POST", "/pair", body={"token": "other"})
    assert missing.status == 422
    assert missing.text.startswith("Failed to deserialize the JSON body into the target type: ")
    server.stop()
    assert "tok-secret-123" not in server.log()
    assert "tok-secret-123" not in server.sql("SELECT value FROM sync_meta")
    assert server.sql("SELECT value FROM sync_meta WHERE key = 'shop_id'").strip() == "shop-9"
    server.start()
    assert "Loaded saved pairing" in server.log()


def test_empty_pairing_is_accepted(server):
    assert request("POST", "/pair", body={"token": "", "shopId": ""}).status == 200


def lan_address():
    """The address the program should pick: first IPv4 of the first listed adapter with a default route."""
    routed = set()
    with open("/proc/net/route") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == "00000000":
                routed.add(fields[0])
    out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields[1] in routed:
            return fields[3].split("/")[0]
    return "127.0.0.1"


def test_pairing_qr_code(server, tmp_path):
    reply = request("GET", "/print/qr")
    assert reply.status == 200
    assert reply.headers["content-type"] == "image/png"
    width, height, rows = read_grey_png(reply.body)
    assert (width, height) == (116, 116)
    for x, y in [(0, 0), (115, 0), (0, 115), (3, 3)]:
        assert rows[y][x] == 0, (x, y)
    assert rows[115][115] in (0, 255)
    png = tmp_path / "qr.png"
    png.write_bytes(reply.body)
    decoded = subprocess.run(["zbarimg", "--raw", "-q", str(png)], capture_output=True, text=True)
    assert decoded.returncode == 0, decoded.stderr
    assert decoded.stdout.strip() == json.dumps({"ip": lan_address(), "port": 3977}, separators=(",", ":"))


def test_a_second_headless_instance_ends_with_a_failure(server, korvel, tmp_path):
    # Without its API a headless process has nothing to do; its exit status tells a
    # service manager to restart it.
    second = korvel()
    second.env["XDG_DATA_HOME"] = str(tmp_path / "second-data")
    second.start(wait_for=None)
    assert second.proc.wait(10) == 1
    assert "ERROR korvel_pos: HTTP server failed: Address already in use" in second.log()
    assert request("GET", "/print/status").status == 200
