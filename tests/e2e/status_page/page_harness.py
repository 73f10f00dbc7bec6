"""Shows web/index.html in headless Chromium with a stub page bridge.

The page is served from 127.0.0.1 under the same kind of content security policy that the
shell sends: the inline script admitted by its SHA-256, the style element by a fresh nonce
that replaces its placeholder, images only from the print server's address and data: URLs
(the receipt preview), as the shell's img-src allows. Requests to
port 3977 (the pairing QR image) never leave the browser: they are answered, or failed,
through the DevTools Fetch domain and counted.
"""
import base64
import ctypes
import hashlib
import http.server
import json
import os
import secrets
import struct
import threading
import zlib
from pathlib import Path


ROOT = Path(__file__).resolve().parents[3]
PAGE = ROOT / "web" / "index.html"
OFFLINE_PAGE = ROOT / "web" / "offline.html"
PAGES = {"/index.html": PAGE, "/offline.html": OFFLINE_PAGE}
HERE = Path(__file__).resolve().parent
ARTEFACTS = Path(os.environ.get("KORVEL_E2E_ARTEFACTS", ROOT / "build" / "e2e-artefacts"))
NONCE_TOKEN = "KORVEL_STYLE_NONCE"
LAN_IP = "192.168.1.20"  # what the stub's status replies report as localIp


def script_hash(html: str) -> str:
    """'sha256-<base64>' of the exact text between <script> and </script>, as the shell computes it."""
    body = html.split("<script>", 1)[1].split("</script>", 1)[0]
    return "sha256-" + base64.b64encode(hashlib.sha256(body.encode()).digest()).decode()


def png_grey(rows) -> bytes:
    """An 8-bit grey PNG from rows of byte values."""
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def qr_png(text: str, scale=4, margin=4) -> bytes:
    """A real QR code image (libqrencode), so that screenshots look like the program's."""
    class QRcode(ctypes.Structure):
        _fields_ = [("version", ctypes.c_int), ("width", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte))]
    lib = ctypes.CDLL("libqrencode.so.4")
    lib.QRcode_encodeString.restype = ctypes.POINTER(QRcode)
    code = lib.QRcode_encodeString(text.encode(), 0, 1, 2, 1)  # level M, 8-bit mode
    n = code.contents.width
    modules = [[code.contents.data[y * n + x] & 1 for x in range(n)] for y in range(n)]
    lib.QRcode_free(code)
    size = (n + 2 * margin) * scale
    rows = []
    for py in range(size):
        y = py // scale - margin
        rows.append([0 if 0 <= y < n and 0 <= (x := px // scale - margin) < n and modules[y][x] else 255
                     for px in range(size)])
    return png_grey(rows)


class PageServer:
    """Serves the page on 127.0.0.1 with a fresh style nonce and the matching policy per request."""

    def __init__(self):
        self.script_sources = {path: script_hash(page.read_text(encoding="utf-8")) for path, page in PAGES.items()}
        self.script_source = self.script_sources["/index.html"]
        self.policies = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path not in PAGES:
                    self.send_error(404)
                    return
                nonce = base64.b64encode(secrets.token_bytes(16)).decode()
                body = PAGES[self.path].read_text(encoding="utf-8").replace(NONCE_TOKEN, nonce).encode()
                policy = ("default-src 'none'; "
                          f"img-src http://{LAN_IP}:3977 http://127.0.0.1:3977 data:; "
                          f"style-src 'nonce-{nonce}'; script-src '{server.script_sources[self.path]}'")
                server.policies.append(policy)
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Security-Policy", policy)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.url = self.base + "/index.html"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


VIOLATIONS = """
window.__violations = [];
document.addEventListener("securitypolicyviolation",
  (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
"""


class StatusPage:
    """One tab showing the status page; `qr_requests` lists the QR image URLs asked for."""

    def __init__(self, browser, server, config, qr="image", path="/index.html"):
        self.page = browser.new_page()
        self.qr = qr
        self.qr_requests = []
        self.qr_body = base64.b64encode(qr_png(f"http://{LAN_IP}:3977")).decode()
        browser.conn.handlers.append(self._on_event)
        self._browser = browser
        p = self.page
        for domain in ("Page", "Runtime"):
            p.call(f"{domain}.enable")
        p.call("Fetch.enable", {"patterns": [{"urlPattern": "*:3977/*"}]})
        p.call("Page.addScriptToEvaluateOnNewDocument", {"source": VIOLATIONS})
        if config is not None:
            stub = (HERE / "stub_bridge.js").read_text().replace("__CONFIG__", json.dumps(config))
            p.call("Page.addScriptToEvaluateOnNewDocument", {"source": stub})
        loads = len(p.events("Page.loadEventFired"))
        p.call("Page.navigate", {"url": server.base + path})
        p.wait_event("Page.loadEventFired", after=loads)

    def _on_event(self, session, method, params):
        if session != self.page.session or method != "Fetch.requestPaused":
            return
        self.qr_requests.append(params["request"]["url"])
        rid = params["requestId"]
        if self.qr == "image":
            self.page.call("Fetch.fulfillRequest", {
                "requestId": rid, "responseCode": 200, "body": self.qr_body,
                "responseHeaders": [{"name": "Content-Type", "value": "image/png"}]})
        else:
            self.page.call("Fetch.failRequest", {"requestId": rid, "errorReason": "ConnectionRefused"})

    # Shorthands for the page's state.
    def text(self, element_id):
        return self.page.evaluate(f"document.getElementById({element_id!r}).textContent")

    def class_of(self, element_id):
        return self.page.evaluate(f"document.getElementById({element_id!r}).className")

    def calls(self, name=None):
        calls = self.page.evaluate("window.__stub.calls")
        return [c for c in calls if name is None or c["name"] == name]

    def click(self, element_id):
        self.page.evaluate(f"document.getElementById({element_id!r}).click()")

    def advance(self, ms):
        self.page.evaluate(f"window.__stub.advance({ms})")

    def settle(self, name, ok, value):
        self.page.evaluate(f"window.__stub.settle({name!r}, {json.dumps(ok)}, {json.dumps(value)})")

    def set_replies(self, name, outcomes):
        self.page.evaluate(f"window.__stub.replies[{name!r}] = {json.dumps(outcomes)}")

    def console(self, kind="error"):
        """Console calls of that kind, each as the list of its argument values."""
        return [[a.get("value", a.get("description")) for a in e["args"]]
                for e in self.page.events("Runtime.consoleAPICalled") if e["type"] == kind]

    def exceptions(self):
        return self.page.events("Runtime.exceptionThrown")

    def violations(self):
        return self.page.evaluate("window.__violations")

    def close(self):
        self._browser.conn.handlers.remove(self._on_event)
        self.page.close()


def status(local_ip=LAN_IP, last_sync=None, connected=False, name=None, **extra):
    """A cmd_get_status reply (every member, in the program's order)."""
    reply = {"lastSyncAt": last_sync, "localIp": local_ip, "paired": False, "port": 3977,
             "printerConfig": {"connectionType": "network", "paperWidth": 80, "printerAddress": None},
             "printerConnected": connected, "printerName": name}
    reply.update(extra)
    return reply


def default_replies(**overrides):
    replies = {
        "cmd_get_status": {"ok": status()},
        "cmd_get_autostart": {"ok": False},
        "cmd_set_autostart": {"ok": "Auto-start enabled"},
        "cmd_show_pos": {"ok": None},
        "cmd_sync_now": {"ok": "Synced 0 entries"},
    }
    replies.update(overrides)
    return replies
