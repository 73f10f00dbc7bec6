"""A headless Chromium driven over the DevTools protocol, with the standard library only.

`Browser` starts Chromium on a loopback debugging port with a fresh profile and stops its
whole process group on close. `Page` is one tab attached through a flattened session:
`call()` sends a command and waits for its answer, `events` keeps every event received
so far, `wait_event()` waits for the next one that matches. Everything is synchronous and
single-threaded: events are read while waiting for answers.
"""
import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path

CHROMIUM = os.environ.get("KORVEL_CHROMIUM", "/usr/bin/chromium")
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
    "--hide-scrollbars", "--mute-audio",
]


class CdpError(Exception):
    pass


class WebSocket:
    """Client side of RFC 6455: text frames out (masked), text frames in, pings answered."""

    def __init__(self, host, port, path, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise CdpError("websocket handshake: connection closed")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise CdpError(f"websocket handshake refused: {head!r}")
        self.buffer = b""

    def send(self, text: str):
        payload = text.encode()
        header = bytearray([0x81])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 1 << 16:
            header.append(0x80 | 126)
            header += struct.pack(">H", n)
        else:
            header.append(0x80 | 127)
            header += struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes(header) + mask + masked)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise CdpError("websocket closed by the browser")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def recv(self, timeout):
        """The next whole text message, or None when nothing arrives within timeout."""
        self.sock.settimeout(timeout)
        message = b""
        try:
            while True:
                b0, b1 = self._read(2)
                self.sock.settimeout(10.0)  # the rest of a started frame comes at once
                opcode, n = b0 & 0x0F, b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._read(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._read(8))[0]
                mask = self._read(4) if b1 & 0x80 else None
                payload = self._read(n)
                if mask:
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                if opcode == 0x9:  # ping
                    self.sock.sendall(bytes([0x8A, len(payload)]) + payload)
                    continue
                if opcode == 0x8:
                    raise CdpError("websocket closed by the browser")
                if opcode in (0x1, 0x0):
                    message += payload
                    if b0 & 0x80:
                        return message.decode()
        except socket.timeout:
            if message:
                raise CdpError("websocket message cut short")
            return None

    def close(self):
        try:
            self.sock.sendall(bytes([0x88, 0x80]) + os.urandom(4))
        except OSError:
            pass
        self.sock.close()


class Connection:
    """One websocket to the browser target; sessions are multiplexed on it."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.answers = {}
        self.events = []  # (session id, method, params)
        self.handlers = []  # called as handler(session id, method, params) for each event

    def _pump(self, timeout):
        text = self.ws.recv(timeout)
        if text is None:
            return False
        message = json.loads(text)
        if "id" in message:
            self.answers[message["id"]] = message
        else:
            event = (message.get("sessionId"), message["method"], message.get("params", {}))
            self.events.append(event)
            for handler in list(self.handlers):
                handler(*event)
        return True

    def call(self, method, params=None, session=None, timeout=20.0):
        self.next_id += 1
        mid = self.next_id
        message = {"id": mid, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        deadline = time.monotonic() + timeout
        while mid not in self.answers:
            left = deadline - time.monotonic()
            if left <= 0:
                raise CdpError(f"{method}: no answer within {timeout}s")
            self._pump(left)
        answer = self.answers.pop(mid)
        if "error" in answer:
            raise CdpError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def pump_for(self, seconds):
        """Reads events for the given wall time."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self._pump(left)


class Browser:
    def __init__(self, artefacts: Path):
        self.profile = Path(tempfile.mkdtemp(prefix="korvel-chromium-"))
        artefacts.mkdir(parents=True, exist_ok=True)
        self.log = open(artefacts / "chromium.log", "wb")
        self.proc = subprocess.Popen(
            [CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={self.profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, start_new_session=True)
        port_file = self.profile / "DevToolsActivePort"
        deadline = time.monotonic() + 30
        while True:
            if port_file.exists():
                lines = port_file.read_text().split("\n")
                if len(lines) >= 2 and lines[1]:
                    break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise CdpError("Chromium did not open its debugging port")
            time.sleep(0.05)
        self.conn = Connection(WebSocket("127.0.0.1", int(lines[0]), lines[1].strip()))

    def new_page(self, width=420, height=560):
        target = self.conn.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.conn.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self.conn, target, session)
        page.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        return page

    def close(self):
        conn = getattr(self, "conn", None)
        if conn:
            try:
                conn.call("Browser.close", timeout=5)
            except (CdpError, OSError):
                pass
            conn.ws.close()
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # Helpers of the browser left in its group (its own process is gone).
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    def __init__(self, conn, target, session):
        self.conn, self.target, self.session = conn, target, session

    def call(self, method, params=None, timeout=20.0):
        return self.conn.call(method, params, session=self.session, timeout=timeout)

    def events(self, method):
        return [p for s, m, p in self.conn.events if s == self.session and m == method]

    def wait_event(self, method, predicate=lambda p: True, timeout=10.0, after=0):
        """The first matching event past the first `after` events of that method."""
        deadline = time.monotonic() + timeout
        while True:
            found = [p for p in self.events(method)[after:] if predicate(p)]
            if found:
                return found[0]
            left = deadline - time.monotonic()
            if left <= 0:
                raise CdpError(f"no {method} event within {timeout}s")
            self.conn._pump(left)

    def evaluate(self, expression, await_promise=True):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": await_promise})
        if "exceptionDetails" in result:
            raise CdpError(f"evaluate {expression!r}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=10.0):
        """Waits until a page expression is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise CdpError(f"{expression!r} still false after {timeout}s")
            self.conn.pump_for(0.05)

    def pump_for(self, seconds):
        self.conn.pump_for(seconds)

    def close(self):
        try:
            self.conn.call("Target.closeTarget", {"targetId": self.target}, timeout=5)
        except CdpError:
            pass
