"""A real browser calling the print server: the preflight and the origin check as Chromium does them."""
import http.server
import shutil
import subprocess
import threading

import pytest

PAGE = b"""<!doctype html><html><body><pre id="out">pending</pre><script>
fetch('http://localhost:3977/print/receipt', {method: 'POST', headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({invoiceNumber: 'WEB-1', shopName: 'Shop', staffName: 'Ana', createdAt: 'now',
                        lines: [], totalNet: 0, invoiceType: 'sale'})})
  .then(r => r.json()).then(j => { document.getElementById('out').textContent = 'OK ' + JSON.stringify(j); })
  .catch(e => { document.getElementById('out').textContent = 'BLOCKED ' + e; });
</script></body></html>"""


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def serve_page(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def load_in_chromium(url, profile):
    browser = shutil.which("chromium")
    if browser is None:
        pytest.fail("chromium is not installed (scripts/install-deps --tests installs it)")
    out = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          f"--user-data-dir={profile}", "--virtual-time-budget=5000", "--dump-dom", url],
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
