"""The browsers' Local Network Access policies for the hosted POS, with Chromium itself.

The POS origin's page is served over https (a throw-away certificate), its name mapped to a
loopback port and that port declared a public address, as the hosted POS is to a till's
browser. The command and the browser each run in a private mount namespace in which the
policy folders under /etc are folders of the test: the machine's /etc is never written."""
import http.server
import json
import os
import queue
import signal
import ssl
import subprocess
import threading
import urllib.parse
from pathlib import Path

import pytest

import test_browser_cors

POS_ORIGIN = os.environ.get("KORVEL_POS_ORIGIN", "https://pos.korvel.example")
SHOP_ORIGIN = "https://intranet.shop.example"
POLICY_FILE = "zz-korvel-pos.json"

# The fetch as the documentation tells web POS developers to write it; the page reports to its own
# server whether the print server answered and, when not, what the browser's permission is.
PAGE = b"""<!doctype html><html><body><script>
const show = t => fetch('/result?' + encodeURIComponent(t));
const permission = () => navigator.permissions.query({name: 'loopback-network'}).then(s => s.state, () => 'unknown');
fetch('http://localhost:3977/print/receipt', {method: 'POST', targetAddressSpace: 'loopback',
  headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({invoiceNumber: 'LNA-1', shopName: 'Shop', staffName: 'Ana', createdAt: 'now',
                        lines: [], totalNet: 0, invoiceType: 'sale'})})
  .then(r => r.text().then(t => show('ANSWER ' + r.status + ' ' + t)))
  .catch(e => permission().then(p => show('NO ANSWER ' + e.name + ' permission=' + p)));
</script></body></html>"""
PRINTED = 'ANSWER 200 {"success":true,"message":"Receipt LNA-1 printed (1 copies)"}'


class PageHandler(test_browser_cors.PageHandler):
    page = PAGE

    def do_GET(self):
        if self.path.startswith("/result?"):
            self.server.results.put(urllib.parse.unquote(self.path.split("?", 1)[1]))
        super().do_GET()


@pytest.fixture
def pages(tmp_path):
    """One https server for every origin of the test, on a loopback port."""
    hosts = [urllib.parse.urlsplit(o).hostname for o in (POS_ORIGIN, SHOP_ORIGIN, "https://other.example")]
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", f"/CN={hosts[0]}",
                    "-addext", "subjectAltName=" + ",".join(f"DNS:{h}" for h in hosts), "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    server.results = queue.Queue()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


class PrivateEtc:
    """Folders that stand in for /etc/chromium and /etc/opt inside a private mount namespace."""

    def __init__(self, root: Path):
        self.chromium, self.opt = root / "etc-chromium", root / "etc-opt"
        self.chromium.mkdir()
        self.opt.mkdir()
        if Path("/etc/chromium/master_preferences").exists():
            (self.chromium / "master_preferences").write_bytes(Path("/etc/chromium/master_preferences").read_bytes())

    def managed(self, browser="chromium") -> Path:
        return {"chromium": self.chromium, "chrome": self.opt / "chrome", "edge": self.opt / "edge"}[browser] / \
            "policies" / "managed"

    def wrap(self, command):
        # Without root, a user namespace maps the caller to root for the mounts.
        unshare = ["unshare", "-m", "--propagation", "private"] + ([] if os.geteuid() == 0 else ["-r"])
        for target in ("/etc/chromium", "/etc/opt"):
            assert Path(target).is_dir(), f"{target} must exist to be covered"
        script = 'mount --bind "$1" /etc/chromium && mount --bind "$2" /etc/opt && shift 2 && exec "$@"'
        return [*unshare, "sh", "-c", script, "sh", str(self.chromium), str(self.opt), *command]

    def snapshot(self):
        """Every file and folder below both roots: path, mode and content."""
        found = {}
        for root in (self.chromium, self.opt):
            for path in sorted(root.rglob("*")):
                found[str(path)] = (path.stat().st_mode, path.read_bytes() if path.is_file() else None)
        return found


@pytest.fixture
def etc(tmp_path):
    return PrivateEtc(tmp_path)


def browser_access(app, etc, *args, user=None):
    command = [os.path.abspath(os.environ.get("KORVEL_BIN", "build/debug/src/app/korvel-pos")), "browser-access", *args]
    if user:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    return subprocess.run(etc.wrap(command), env=app.env, capture_output=True, text=True, timeout=30)


def open_page(etc, tmp_path, pages, origin, name):
    """What the page of an origin reports in headless Chromium, which reads its policies in the private /etc."""
    port = pages.server_address[1]
    hosts = [urllib.parse.urlsplit(o).hostname for o in (POS_ORIGIN, SHOP_ORIGIN, "https://other.example")]
    rules = ", ".join(f"MAP {h}:443 127.0.0.1:{port}" for h in hosts)
    browser = subprocess.Popen(etc.wrap([
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        f"--user-data-dir={tmp_path / ('profile-' + name)}", f"--host-resolver-rules={rules}",
        "--ignore-certificate-errors", f"--ip-address-space-overrides=127.0.0.1:{port}=public", f"{origin}/"]),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return pages.results.get(timeout=30)
    except queue.Empty:
        return "no report from the page"
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


def test_refused_without_the_policy_printed_with_it_and_refused_again_after_removal(korvel, printer, etc, pages,
                                                                                    tmp_path):
    before = etc.snapshot()
    sink = printer()
    app = korvel()
    app.run("set-printer", "--address", sink.address)
    app.start(wait_for="Print server listening")

    seen = open_page(etc, tmp_path, pages, POS_ORIGIN, "before")
    # The browser refuses before any request leaves it: no answer, and its permission says why.
    assert seen == "NO ANSWER TypeError permission=denied"
    assert sink.jobs == []

    allowed = browser_access(app, etc, "allow")
    assert allowed.returncode == 0, allowed.stderr
    assert allowed.stdout.startswith(f"Browser access allowed for {POS_ORIGIN} in Chromium, Google Chrome, "
                                     "Microsoft Edge\n"), allowed.stdout
    seen = open_page(etc, tmp_path, pages, POS_ORIGIN, "allowed")
    assert seen == PRINTED
    assert len(sink.wait_jobs(1)) == 1

    status = browser_access(app, etc, "status")
    assert status.stdout == (f"Browser access for {POS_ORIGIN}:\n"
                             f"  Chromium: allowed (/etc/chromium/policies/managed/{POLICY_FILE})\n"
                             f"  Google Chrome: allowed (/etc/opt/chrome/policies/managed/{POLICY_FILE})\n"
                             f"  Microsoft Edge: allowed (/etc/opt/edge/policies/managed/{POLICY_FILE})\n")

    removed = browser_access(app, etc, "remove")
    assert removed.returncode == 0, removed.stderr
    assert etc.snapshot() == before
    seen = open_page(etc, tmp_path, pages, POS_ORIGIN, "removed")
    assert seen == "NO ANSWER TypeError permission=denied"
    assert len(sink.jobs) == 1


def test_the_shops_own_policy_files_keep_working_and_come_back_unchanged(korvel, printer, etc, pages, tmp_path):
    # A shop that already grants its intranet: the browser takes one file's list per policy (the
    # last in name order), so ours must carry the shop's entries or the intranet would lose them.
    managed = etc.managed("chromium")
    managed.mkdir(parents=True)
    (managed / "00-shop.json").write_text(json.dumps({"LoopbackNetworkAllowedForUrls": [SHOP_ORIGIN],
                                                      "HomepageLocation": "https://intranet.shop.example/"}))
    (managed / "10-other.json").write_text('{"LocalNetworkAccessAllowedForUrls": ["https://nas.shop.example"]}')
    (managed / "broken.json").write_text("{not json")
    before = etc.snapshot()

    sink = printer()
    app = korvel()
    app.run("set-printer", "--address", sink.address)
    app.start(wait_for="Print server listening")
    assert browser_access(app, etc, "allow").returncode == 0
    ours = json.loads((managed / POLICY_FILE).read_text())
    assert ours == {"LoopbackNetworkAllowedForUrls": [SHOP_ORIGIN, POS_ORIGIN],
                    "LocalNetworkAllowedForUrls": [POS_ORIGIN],
                    "LocalNetworkAccessAllowedForUrls": ["https://nas.shop.example", POS_ORIGIN]}
    assert oct((managed / POLICY_FILE).stat().st_mode & 0o777) == "0o644"
    # Once more changes nothing.
    assert browser_access(app, etc, "allow").returncode == 0
    assert json.loads((managed / POLICY_FILE).read_text()) == ours

    assert PRINTED == open_page(etc, tmp_path, pages, POS_ORIGIN, "pos")
    # The shop's origin passes the browser's check as before; the print server's list refuses it
    # (it is not one of ours), which the page sees as no answer with the permission granted.
    assert open_page(etc, tmp_path, pages, SHOP_ORIGIN, "shop") == "NO ANSWER TypeError permission=granted"
    assert len(sink.wait_jobs(1)) == 1

    assert browser_access(app, etc, "remove").returncode == 0
    after = etc.snapshot()
    for created in ("chrome", "edge"):
        assert not (etc.opt / created).exists()
    assert after == before


def test_a_later_shop_file_overrides_ours_and_status_says_so(korvel, printer, etc, pages, tmp_path):
    sink = printer()
    app = korvel()
    app.run("set-printer", "--address", sink.address)
    app.start(wait_for="Print server listening")
    assert browser_access(app, etc, "allow").returncode == 0
    for browser in ("chromium", "edge"):
        (etc.managed(browser) / "zzz-shop.json").write_text(json.dumps(
            {"LoopbackNetworkAllowedForUrls": [SHOP_ORIGIN], "LocalNetworkAccessAllowedForUrls": [SHOP_ORIGIN]}))
    status = browser_access(app, etc, "status").stdout
    assert status == (f"Browser access for {POS_ORIGIN}:\n"
                      f"  Chromium: not allowed (/etc/chromium/policies/managed/{POLICY_FILE}); zzz-shop.json sets "
                      "LoopbackNetworkAllowedForUrls without it\n"
                      f"  Google Chrome: allowed (/etc/opt/chrome/policies/managed/{POLICY_FILE})\n"
                      f"  Microsoft Edge: not allowed (/etc/opt/edge/policies/managed/{POLICY_FILE}); zzz-shop.json "
                      "sets LoopbackNetworkAllowedForUrls without it\n")
    # What status says is what the browser does.
    assert open_page(etc, tmp_path, pages, POS_ORIGIN, "overridden") == "NO ANSWER TypeError permission=denied"
    assert sink.jobs == []
    assert browser_access(app, etc, "remove").returncode == 0
    assert sorted(p.name for p in etc.managed("edge").iterdir()) == ["zzz-shop.json"]


def test_the_print_servers_origin_list_still_decides(korvel, printer, etc, pages, tmp_path):
    sink = printer()
    app = korvel()
    app.run("set-printer", "--address", sink.address)
    app.start(wait_for="Print server listening")
    assert browser_access(app, etc, "allow", "--origin", "https://other.example").returncode == 0
    seen = open_page(etc, tmp_path, pages, "https://other.example", "other")
    assert seen == "NO ANSWER TypeError permission=granted"
    assert sink.jobs == []


@pytest.mark.parametrize("args, code, text", [
    (["allow"], 1, "Browser access needs root: the browsers' policy folders under /etc belong to root; run: sudo "
                   "korvel-pos browser-access allow\n"),
    (["remove"], 1, "Browser access needs root: the browsers' policy folders under /etc belong to root; run: sudo "
                    "korvel-pos browser-access remove\n"),
    (["allow", "--origin", "https://pos.example/till"], 2,
     "korvel-pos: Not an origin: 'https://pos.example/till' (an origin has no path, query or user)\n"),
    (["grant"], 2, "korvel-pos: browser-access needs allow, remove or status, not 'grant'\n"),
])
def test_refusals(korvel, etc, args, code, text):
    # Not root: nothing written, and it says what to do.
    before = etc.snapshot()
    result = browser_access(korvel(), etc, *args, user=65534)
    assert result.returncode == code, result
    assert result.stderr.startswith(text), result.stderr
    assert result.stdout == ""
    assert etc.snapshot() == before
