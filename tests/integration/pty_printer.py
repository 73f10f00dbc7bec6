"""A printer on a pseudo-terminal, standing in for a USB printer-class node or a serial port:
the program writes to the device node (the terminal's slave side), this reads the master side,
answers the real-time status query and can vanish in the middle of a job."""
import os
import select
import termios
import threading
import time
import tty


class PtyPrinter:
    """A printer on a pseudo-terminal. `status` answers each DLE EOT n with status[n];
    `read_limit` stops reading after that many bytes, as a printer that has stopped."""

    def __init__(self, status=None, read_limit=None):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        # A USB printer-class node translates nothing; a serial port is set by the program.
        tty.setraw(self.slave)
        self.status = status
        self.read_limit = read_limit
        self.data = bytearray()
        self.lock = threading.Lock()
        self._scanned = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            if self.read_limit is not None and len(self.data) >= self.read_limit:
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            want = 4096 if self.read_limit is None else max(1, min(4096, self.read_limit - len(self.data)))
            try:
                chunk = os.read(self.master, want)
            except OSError:
                return
            with self.lock:
                self.data += chunk
                self._answer()

    def _answer(self):
        while self.status:
            at = self.data.find(b"\x10\x04", self._scanned)
            if at < 0 or at + 2 >= len(self.data):
                return
            n = self.data[at + 2]
            self._scanned = at + 3
            if n in self.status:
                os.write(self.master, bytes([self.status[n]]))

    def received(self) -> bytes:
        with self.lock:
            return bytes(self.data)

    def wait_bytes(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.received()) >= count:
                return self.received()
            time.sleep(0.01)
        raise AssertionError(f"device got {len(self.received())} bytes, wanted {count}")

    def line(self):
        """The terminal's settings as the program left them: (iflag, oflag, cflag, lflag, ispeed, ospeed)."""
        return termios.tcgetattr(self.slave)[:6]

    def vanish(self):
        """The device goes away, as a printer unplugged."""
        self._stop = True
        self._thread.join()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def close(self):
        if not self._stop:
            self.vanish()
