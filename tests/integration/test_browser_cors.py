"""A real browser calling the print server: the preflight and the origin check as Chromium does them."""
import http.server
import os
import shutil
import ssl
import subprocess
import threading
import urllib.parse

import pytest

PAGE = b"""<!doctype html><html><body><pre id="out">pending</pre><script>
fetch('http://localhost:3977/print/receipt', {method: 'POST', headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({invoiceNumber: 'WEB-1', shopName: 'Shop', staffName: 'Ana', createdAt: 'now',
                        lines: [], totalNet: 0, invoiceType: 'sale'})})
  .then(r => r.json()).then(j => { document.getElementById('out').textContent = 'OK ' + JSON.stringify(j); })
  .catch(e => { document.getElementById('out').textContent = 'BLOCKED ' + e; });
</script></body></html>"""


class PageHandler(http.server.BaseHTTPRequestHandler):
    page = PAGE

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.page)))
        self.end_headers()
        self.wfile.write(self.page)

    def log_message(self, *args):
        pass


def serve_page(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def load_in_chromium(url, profile, extra=()):
    browser = shutil.which("chromium")
    if browser is None:
        pytest.fail("chromium is not installed (scripts/install-deps --tests installs it)")
    out = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          f"--user-data-dir={profile}", "--virtual-time-budget=5000", *extra, "--dump-dom", url],
                         capture_output=True, text=True, timeout=60)
    return out.stdout


@pytest.mark.parametrize("port, allowed", [(3001, True), (3004, False)])
def test_fetch_from_a_page(korvel, printer, tmp_path, port, allowed):
    sink = printer()
    app = korvel()
    app.run("set-printer", "--address", sink.address)
    app.start(wait_for="Print server listening")
    page = serve_page(port)
    try:
        dom = load_in_chromium(f"http://localhost:{port}/", tmp_path / "profile")
    finally:
        page.shutdown()
        page.server_close()
    if allowed:
        assert 'OK {"success":true,"message":"Receipt WEB-1 printed (1 copies)"}' in dom, dom
        assert len(sink.wait_jobs(1)) == 1
    else:
        assert "BLOCKED" in dom, dom
        assert sink.jobs == []


def https_page_server(tmp_path, host):
    """The hosted POS's page over https with a throw-away self-signed certificate, on a loopback port."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", f"/CN={host}",
                    "-addext", f"subjectAltName=DNS:{host}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_the_hosted_pos_over_https_prints(korvel, printer, tmp_path):
    # The build's POS origin, served here by a test server that the browser is pointed at.
    origin = urllib.parse.urlsplit(os.environ.get("KORVEL_POS_ORIGIN", "https://pos.korvel.example"))
    assert origin.scheme == "https"
    sink = printer()
    app = korvel()
    app.run("set-printer", "--address", sink.address)
    app.start(wait_for="Print server listening")
    page = https_page_server(tmp_path, origin.hostname)
    try:
        port = page.server_address[1]
        dom = load_in_chromium(f"{origin.scheme}://{origin.netloc}/", tmp_path / "profile", [
            f"--host-resolver-rules=MAP {origin.hostname}:{origin.port or 443} 127.0.0.1:{port}",
            "--ignore-certificate-errors"])
    finally:
        page.shutdown()
        page.server_close()
    assert 'OK {"success":true,"message":"Receipt WEB-1 printed (1 copies)"}' in dom, dom
    assert len(sink.wait_jobs(1)) == 1
