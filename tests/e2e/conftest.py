"""Fixtures of the desktop end-to-end tests.

The program fixtures (fresh folders, the port lock, clean-up) come from the integration
tests' conftest; this one adds an X session (Xvfb, openbox, trayer), a fake web POS on
http://localhost:3002, and a `Screen` that drives windows, the tray and the clipboard.
"""
import importlib.util
import json
import os
import re
import shutil
import socket
import socketserver
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location(
    "korvel_integration_fixtures", Path(__file__).resolve().parent.parent / "integration" / "conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)

Korvel = _fixtures.Korvel
home = _fixtures.home
port_lock = _fixtures.port_lock
korvel = _fixtures.korvel
printer = _fixtures.printer

ARTIFACTS = Path(os.environ.get("KORVEL_ARTIFACTS", "test-artifacts"))
POS_TITLE = "Korvel POS"
STATUS_TITLE = "Korvel POS — Status"


def run(*args, check=True, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, timeout=30, **kwargs)


class Screen:
    """One X display with a window manager and a tray host."""

    def __init__(self, display: str):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)

    def x(self, *args, check=True):
        return run(*args, check=check, env=self.env)

    def listing(self, *args, timeout=10) -> str:
        """Output of a tool that walks the windows. One destroyed during the walk (a menu,
        a just-closed window) makes the tool fail with BadWindow, so it walks again."""
        deadline = time.monotonic() + timeout
        while True:
            out = self.x(*args, check=False)
            if out.returncode == 0 or time.monotonic() > deadline:
                out.check_returncode()
                return out.stdout
            time.sleep(0.05)

    def windows(self) -> dict:
        """Visible (managed) windows: title -> (id, x, y, width, height)."""
        out = {}
        for line in self.listing("wmctrl", "-lG").splitlines():
            parts = line.split(None, 7)
            if len(parts) == 8:
                wid, _, x, y, w, h, _, title = parts
                out[title] = (wid, int(x), int(y), int(w), int(h))
        return out

    def wait_window(self, title, visible=True, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if (title in self.windows()) == visible:
                return self.windows().get(title)
            time.sleep(0.1)
        raise AssertionError(f"window {title!r} {'not shown' if visible else 'still shown'}: {self.windows()}")

    def active_title(self):
        out = self.x("xdotool", "getactivewindow", "getwindowname", check=False)
        return out.stdout.strip() if out.returncode == 0 else None

    def wait_active(self, title, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.active_title() == title:
                return
            time.sleep(0.1)
        raise AssertionError(f"{title!r} is not the active window but {self.active_title()!r}")

    def close(self, title):
        """What the title bar's close button does: the window manager's close request."""
        self.x("wmctrl", "-c", title)

    def window_tree(self) -> str:
        return self.listing("xwininfo", "-root", "-tree")

    def tray_icon(self):
        """Centre of the tray host's panel, which holds our one icon."""
        tree = self.window_tree()
        match = re.search(r'"panel": \("panel" "trayer"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', tree)
        assert match, tree
        w, h, x, y = map(int, match.groups())
        return x + w // 2, y + h // 2

    def tray_panel_width(self):
        panel = re.search(r'"panel": \("panel" "trayer"\)\s+(\d+)x', self.window_tree())
        return int(panel.group(1)) if panel else 0

    def wait_tray_icon(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            tree = self.window_tree()
            panel = re.search(r'"panel": \("panel" "trayer"\)\s+(\d+)x', tree)
            if panel and int(panel.group(1)) > 20:
                return self.tray_icon()
            time.sleep(0.1)
        raise AssertionError("no icon in the tray")

    def tray_menu(self, position):
        """Opens the tray menu with a click and picks the entry at a position (1-based,
        separators counted, as on the screen) with the keyboard."""
        x, y = self.tray_icon()
        self.x("xdotool", "mousemove", str(x), str(y), "click", "1")
        self.wait_menu()  # shown once the double-click time has passed
        items = {1: 1, 2: 2, 4: 3, 6: 4}  # keyboard steps skip the separators
        self.x("xdotool", "key", *(["Down"] * items[position]), "Return")

    def menu_shown(self) -> bool:
        """Whether one of the program's pop-up menus is on the screen: a viewable window of its
        class that the window manager does not manage (override-redirect)."""
        found = self.x("xdotool", "search", "--onlyvisible", "--classname", "korvel-pos", check=False).stdout
        for wid in found.split():
            info = self.x("xwininfo", "-id", wid, check=False).stdout
            if "Map State: IsViewable" in info and "Override Redirect State: yes" in info:
                return True
        return False

    def wait_menu(self, timeout=10):
        deadline = time.monotonic() + timeout
        while not self.menu_shown():
            if time.monotonic() > deadline:
                raise AssertionError(f"no menu shown within {timeout}s")
            time.sleep(0.05)

    def double_click_tray(self, button=1):
        x, y = self.tray_icon()
        self.x("xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2", "--delay", "80", str(button))

    def screenshot(self, title, name) -> Path:
        wid = self.windows()[title][0]
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        self.x("import", "-window", wid, str(path))
        return path

    def page_text(self, title, timeout=10) -> str:
        """Selects all of the window's page and copies it, as a person would. The click
        that gives the page the focus lands in the body's left padding."""
        wid, x, y, w, h = self.windows()[title]
        deadline = time.monotonic() + timeout
        text = ""
        while not text and time.monotonic() < deadline:
            # Emptied first, so that what is read is this copy and never an earlier one.
            self.clear_clipboard()
            self.x("xdotool", "windowactivate", "--sync", wid, check=False)
            self.x("xdotool", "mousemove", str(x + 8), str(y + h // 2), "click", "1")
            self.x("xdotool", "key", "--clearmodifiers", "ctrl+a")
            self.x("xdotool", "key", "--clearmodifiers", "ctrl+c")
            copied = min(deadline, time.monotonic() + 2)
            while not text and time.monotonic() < copied:
                text = self.x("xclip", "-o", "-selection", "clipboard", check=False).stdout
                if not text:
                    time.sleep(0.05)
        self.x("xdotool", "mousemove", str(x + 8), str(y + h // 2), "click", "1")
        return text

    def wait_page_text(self, title, ready, timeout=20) -> str:
        """The window's page text once ready(text) holds, or the last text read when it did
        not within the time-out (the caller's assertions then say what was there)."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.page_text(title)
            if ready(text) or time.monotonic() > deadline:
                return text
            time.sleep(0.1)

    def clear_clipboard(self):
        # xclip keeps owning the (empty) clipboard in the background until the page's copy
        # takes it over; its output is not captured, so nothing waits for it.
        subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=30)

    def press(self, title, *keys):
        wid = self.windows()[title][0]
        self.x("xdotool", "windowactivate", "--sync", wid, check=False)
        self.x("xdotool", "key", "--clearmodifiers", *keys)


@pytest.fixture(scope="session")
def screen():
    for tool in ("Xvfb", "openbox", "trayer", "xdotool", "wmctrl", "xclip", "import"):
        assert shutil.which(tool), f"{tool} missing: run scripts/install-deps --tests"
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        display = ":" + pipe.readline().strip()
    s = Screen(display)
    def run_until(command, ready, what):
        """Starts a helper and waits for it to be ready, again if it ends before that."""
        proc = subprocess.Popen(command, env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not ready():
            if proc.poll() is not None:
                proc = subprocess.Popen(command, env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if time.monotonic() > deadline:
                proc.kill()
                raise AssertionError(f"{what} did not start within 60s")
            time.sleep(0.05)
        return proc

    # The tray host starts once the window manager runs, and the tests' programs once it holds
    # the tray: a program that finds no tray host at its start never shows its icon.
    helpers = [run_until(["openbox"], lambda: s.x("wmctrl", "-m", check=False).returncode == 0,
                         "the window manager")]
    helpers.append(run_until(["trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height",
                              "32", "--SetDockType", "true", "--expand", "false"],
                             lambda: '"panel": ("panel" "trayer")' in s.window_tree(), "the tray host"))
    yield s
    for proc in [*helpers, xvfb]:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class QuickServer(ThreadingHTTPServer):
    """An HTTP server that binds without looking up its address's host name: http.server asks
    DNS for it, and in a test network namespace, where DNS cannot be reached, a lookup of ::1 or
    the LAN address waits out the resolver's time-out (about 6 s) on every start."""

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class FakePos:
    """The hosted web POS, served by the test on http://localhost:3002 (IPv4 and IPv6).
    Its pages report what they saw by POSTing JSON back; /next tells the main page
    where to go after reporting."""

    MAIN = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Fake POS</title>
<style>body{font:20px sans-serif;margin:0;background:#fff} a{display:block;height:160px;background:#dbeafe}</style></head>
<body><h1 id="state">Fake web POS</h1>
<a id="outside" href="https://shop.example.invalid/help?x=1" target="_blank">help (opens outside)</a>
<a id="mail" href="mailto:help@shop.example?subject=Hi&amp;cc=boss@evil.example&amp;body=Hello&amp;attach=/etc/passwd">mail us</a>
<script>
(async () => {
  const out = { hasKorvel: typeof window.korvel, origin: location.origin };
  const call = async (name, args) => {
    try { return { ok: JSON.stringify(await window.korvel.invoke(name, args)) }; }
    catch (e) { return { error: typeof e === "string" ? e : "not a string: " + e }; }
  };
  if (window.korvel) {
    out.status = await call("cmd_get_status");
    out.negativeWidth = await call("cmd_set_printer_config", { connectionType: "network", paperWidth: -1 });
    out.fractionalWidth = await call("cmd_set_printer_config", { connectionType: "network", paperWidth: 80.5 });
    out.unknown = await call("cmd_GET_STATUS");
    out.missing = await call("cmd_pair", { token: "t" });
    out.statusAfter = await call("cmd_get_status");
  }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
  document.getElementById("state").textContent = "reported";
  const next = await (await fetch("/next")).text();
  if (next) location.href = next;
})();
</script></body></html>"""

    FOREIGN = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Other site</title></head>
<body><h1>Another origin</h1><script>
(async () => {
  const out = { hasKorvel: typeof window.korvel, origin: location.origin };
  // The message channel itself is visible to every page; the program must refuse it.
  try {
    const channel = window.webkit.messageHandlers.korvel;
    const answer = await channel.postMessage(JSON.stringify({ name: "cmd_show_status", args: null }));
    out.direct = "answered: " + answer;
  } catch (e) { out.direct = "rejected: " + e; }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>"""

    # An admitted page whose own scripts try everything a page can to learn the bridge's
    # secret or reach its channel, then use the bridge as the page may.
    HOSTILE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Fake POS</title></head>
<body><h1>Hostile</h1><script>
(async () => {
  const seen = [];
  const keep = (where, value) => {
    try { seen.push(where + " " + (typeof value === "string" ? value : Object.keys(Object(value)).join(","))); }
    catch (e) { seen.push(where + " ?"); }
  };
  Object.defineProperty(Object.prototype, "toJSON", { configurable: true, writable: true, value: function () {
    keep("toJSON", this);
    if (Object.prototype.hasOwnProperty.call(this, "secret")) seen.push("secret " + this.secret);
    return this;
  } });
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) { keep("stringify", value); return stringify.call(JSON, value, ...rest); };
  const parse = JSON.parse;
  JSON.parse = function (text, ...rest) { keep("parse", String(text)); return parse.call(JSON, text, ...rest); };
  const dispatch = EventTarget.prototype.dispatchEvent;
  EventTarget.prototype.dispatchEvent = function (event) { keep("dispatch", event.type + " " + event.detail); return dispatch.call(this, event); };
  for (const type of ["korvel-bridge-call", "korvel-bridge-reply"]) {
    window.addEventListener(type, (event) => keep("event", type + " " + event.detail), true);
  }
  window.addEventListener("message", (event) => keep("message", String(event.data)), true);
  const out = { hasKorvel: typeof window.korvel, origin: location.origin };
  try {
    const channel = window.webkit.messageHandlers.korvel;
    await channel.postMessage(stringify({ secret: "guess", name: "cmd_show_status", args: null }));
    out.direct = "answered";
  } catch (e) { out.direct = "rejected: " + e; }
  try {
    const status = await window.korvel.invoke("cmd_get_status");
    out.works = typeof status === "object" && status !== null && status.port === 3977;
  } catch (e) { out.works = "failed: " + e; }
  delete Object.prototype.toJSON;
  out.seen = seen;
  await fetch("/report", { method: "POST", body: stringify(out) });
})();
</script></body></html>"""

    def __init__(self, extra_hosts=(), start=True):
        self.reports = []
        self.next_url = ""
        # While set, every page is answered with this status (a POS that is restarting).
        self.fail_status = None
        self.lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, body: bytes, kind="text/html; charset=utf-8"):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if fake.fail_status:
                    body = b"<h1>Service Unavailable</h1>"
                    self.send_response(fake.fail_status)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if self.path == "/next":
                    self._send(fake.next_url.encode(), "text/plain")
                elif self.path.startswith("/framed"):
                    # A frame and an image that cannot load, inside a POS page that did.
                    self._send(b'<!DOCTYPE html><html><head><meta charset="utf-8"><title>Framed POS</title></head>'
                               b'<body><h1>Framed POS</h1><iframe src="http://127.0.0.1:9/"></iframe>'
                               b'<img src="http://127.0.0.1:9/logo.png" alt="logo"></body></html>')
                elif self.path.startswith("/foreign"):
                    self._send(FakePos.FOREIGN.encode())
                elif self.path.startswith("/hostile"):
                    self._send(FakePos.HOSTILE.encode())
                else:
                    self._send(FakePos.MAIN.encode())

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with fake.lock:
                    fake.reports.append(json.loads(body))
                self._send(b"ok", "text/plain")

        class V6Server(QuickServer):
            address_family = socket.AF_INET6

        self.handler, self.v6_server, self.extra_hosts = Handler, V6Server, extra_hosts
        self.servers = []
        if start:
            self.start()

    def start(self):
        """Starts answering (a POS that was down comes up)."""
        self.servers = [QuickServer(("127.0.0.1", 3002), self.handler)]
        self.servers += [QuickServer((host, 3002), self.handler) for host in self.extra_hosts]
        try:
            self.servers.append(self.v6_server(("::1", 3002), self.handler))
        except OSError:
            pass
        for server in self.servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def wait_reports(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.reports) >= count:
                    return list(self.reports)
            time.sleep(0.1)
        raise AssertionError(f"the fake POS got {len(self.reports)} reports, wanted {count}")

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


@pytest.fixture
def fake_pos():
    pos = FakePos()
    yield pos
    pos.close()


# A GLib or GTK assertion or warning on standard error, e.g.
# "(korvel-pos:123): Gdk-CRITICAL **: 10:00:00.000: gdk_window_...: assertion ... failed".
GLIB_WARNING = re.compile(r"^.*\b(?:[\w-]+-)?(?:CRITICAL|WARNING) \*\*.*$", re.MULTILINE)


@pytest.fixture
def desktop(korvel, screen, home):
    """Starts the desktop program on the test display; returns the program. Without a
    session bus of the test's own it has none, so the tray is trayer's XEmbed icon. The
    test fails on any GLib or GTK critical or warning line the program printed."""
    started = []

    def start(env_extra=None, tray="xembed", **kwargs):
        run_dir = home / "run"
        run_dir.mkdir(mode=0o700, exist_ok=True)
        env = {
            "DISPLAY": screen.display,
            "POS_URL": "http://localhost:3002",
            "NO_AT_BRIDGE": "1",
            "DBUS_SESSION_BUS_ADDRESS": "",
            "XDG_RUNTIME_DIR": str(run_dir),
            # LeakSanitizer cannot walk the threads of WebKit's JavaScript engine; the
            # rest of AddressSanitizer stays on.
            "ASAN_OPTIONS": "detect_leaks=0",
        }
        env.update(env_extra or {})
        app = korvel(env_extra=env, args=(), **kwargs)
        started.append(app)
        app.start(timeout=60)
        if tray == "xembed":
            screen.wait_tray_icon()
        return app

    yield start
    for app in started:
        assert GLIB_WARNING.findall(app.log()) == []


def lan_address():
    return os.environ.get("KORVEL_E2E_LAN")
