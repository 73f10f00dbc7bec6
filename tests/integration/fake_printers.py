"""Fake network printers for the delivery tests, one behaviour per printer, each keeping
what every connection delivered and whether it ended with the program's orderly close.

- greeting: bytes sent as soon as a connection is accepted (an automatic status report);
- status_delay: seconds after which each DLE EOT n is answered with 0x12 (None: never);
- reset_after: bytes read before the printer resets the connection;
- close_at_once: the connection is closed as soon as it is accepted, nothing read;
- never_read: the connection is kept open and never read;
- rate: bytes per second the printer reads at (None: as fast as it can);
- model: the model name answered to GS I 67;
- faults: a function of the connection's index giving a dict of the above for it (soak).
Receive buffers are small (rcvbuf) so that a job cannot vanish into the kernel at once.
"""
import socket
import struct
import threading
import time

from sinks import stop_listening


class Connection:
    def __init__(self):
        self.data = bytearray()
        self.whole = False  # the stream ended with the program's FIN, every byte read


class FakePrinter:
    def __init__(self, rcvbuf=4096, faults=None, **behaviour):
        self.behaviour = behaviour
        self.faults = faults
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(128)
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.connections: list[Connection] = []
        self.held: list[socket.socket] = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            record = Connection()
            with self.lock:
                index = len(self.connections)
                self.connections.append(record)
            behaviour = dict(self.behaviour)
            if self.faults:
                behaviour.update(self.faults(index))
            threading.Thread(target=self._play, args=(conn, record, behaviour), daemon=True).start()

    def _play(self, conn, record, b):
        if b.get("close_at_once"):
            conn.close()
            return
        if b.get("never_read"):
            with self.lock:
                self.held.append(conn)
            return
        if b.get("greeting"):
            conn.sendall(b["greeting"])
        reset_after = b.get("reset_after")
        rate = b.get("rate")
        delay = b.get("status_delay")
        answered = 0
        model_told = False
        with conn:
            while True:
                want = 65536
                if reset_after is not None:
                    want = reset_after - len(record.data)
                    if want <= 0:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                if rate:
                    want = min(want, max(1, rate // 20))
                try:
                    chunk = conn.recv(want)
                except OSError:
                    return
                if not chunk:
                    record.whole = True
                    return
                record.data += chunk
                asked = bytes(record.data).count(b"\x10\x04")
                if delay is not None and asked > answered:
                    count, answered = asked - answered, asked
                    threading.Timer(delay, self._answer, args=(conn, count)).start()
                if b.get("model") and not model_told and b"\x1dIC" in record.data:
                    model_told = True
                    conn.sendall(b"_" + b["model"].encode() + b"\0")
                if rate:
                    time.sleep(len(chunk) / rate)

    @staticmethod
    def _answer(conn, count):
        try:
            conn.sendall(b"\x12" * count)
        except OSError:
            pass

    def whole_jobs(self):
        with self.lock:
            return [bytes(c.data) for c in self.connections if c.whole]

    def received(self):
        with self.lock:
            return [bytes(c.data) for c in self.connections]

    def close(self):
        self._stop = True
        stop_listening(self.server, self.lock, self.held)
