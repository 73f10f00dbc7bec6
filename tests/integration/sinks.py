"""Fake network printers with faults, for the fault, queue and soak tests.

FaultySink plays one behaviour per accepted connection, from a list (the last one
repeats): "read" records every byte until the program closes; "reset" reads a few bytes
and then resets the connection; "stall" accepts and never reads; "status" answers each
real-time status request (DLE EOT n) with status_bytes[n] and records every byte, like
"read". Receive buffers are small by default so that a large job cannot vanish into the
kernel at once. With refuse_after=N it stops listening once it has accepted N
connections, so the next connection is refused whatever the timing. With one_at_a_time
it serves connections strictly in turn, as most network thermal printers do: the next
connection waits in the listen queue until the current one has ended.

UnreachablePrinter listens but never accepts, and fills its own listen queue, so that a
connection to it neither succeeds nor fails: the program's connect time-out must end it.
"""
import socket
import struct
import threading
import time


class FaultySink:
    def __init__(self, behaviours=("read",), rcvbuf=4096, reset_after=1000, refuse_after=None, status_bytes=None,
                 one_at_a_time=False, port=0):
        self.behaviours = list(behaviours)
        self.status_bytes = status_bytes or {}
        self.one_at_a_time = one_at_a_time
        self.refuse_after = refuse_after
        self.reset_after = reset_after
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:  # set before listen() so that accepted sockets inherit it
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.jobs: list[bytes] = []        # complete jobs of "read" connections, in order of completion
        self.accepted = 0
        self.stalled: list[socket.socket] = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                index = self.accepted
                self.accepted += 1
            behaviour = self.behaviours[min(index, len(self.behaviours) - 1)]
            if behaviour == "stall":
                with self.lock:
                    self.stalled.append(conn)
                continue
            target = {"read": self._read, "reset": self._reset, "status": self._answer_status}[behaviour]
            if self.one_at_a_time:
                target(conn)
            else:
                threading.Thread(target=target, args=(conn,), daemon=True).start()
            if self.refuse_after is not None and index + 1 >= self.refuse_after:
                self.close()
                return

    def _read(self, conn):
        chunks = []
        with conn:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        with self.lock:
            self.jobs.append(b"".join(chunks))

    def _answer_status(self, conn):
        data = b""
        scan = 0  # where the next request may start
        with conn:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
                while (at := data.find(b"\x10\x04", scan)) >= 0 and at + 2 < len(data):
                    scan = at + 3
                    answer = self.status_bytes.get(data[at + 2])
                    if answer is not None:
                        try:
                            conn.sendall(bytes([answer]))
                        except OSError:
                            pass
        with self.lock:
            self.jobs.append(data)

    def _reset(self, conn):
        got = 0
        while got < self.reset_after:
            chunk = conn.recv(self.reset_after - got)
            if not chunk:
                break
            got += len(chunk)
        # Linger on with a zero time-out: close() sends a reset instead of a FIN.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def wait_jobs(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.jobs) >= count:
                    return list(self.jobs)
            time.sleep(0.005)
        raise AssertionError(f"printer got {len(self.jobs)} jobs, wanted {count}")

    def wait_accepted(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.accepted >= count:
                    return
            time.sleep(0.005)
        raise AssertionError(f"printer accepted {self.accepted} connections, wanted {count}")

    def close(self):
        self._stop = True
        # shutdown() wakes the thread blocked in accept(); close() alone would leave
        # the kernel socket listening until that accept returns.
        for step in (lambda: self.server.shutdown(socket.SHUT_RDWR), self.server.close):
            try:
                step()
            except OSError:
                pass
        with self.lock:
            for conn in self.stalled:
                conn.close()
            self.stalled.clear()


class UnreachablePrinter:
    """A printer address whose connections hang: the listen queue is full and nothing
    accepts, so the kernel drops every further connection request unanswered."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(0)
        self.port = self.server.getsockname()[1]
        self.fillers = []
        while True:
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.settimeout(0.3)
            try:
                filler.connect(("127.0.0.1", self.port))
            except OSError:
                filler.close()
                break
            self.fillers.append(filler)
            if len(self.fillers) > 64:
                raise AssertionError("the listen queue never filled")

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def close(self):
        for s in [*self.fillers, self.server]:
            s.close()
        self.fillers.clear()


def jobs_of_a_network_printer(korvel, body, timeout=10):
    """The jobs a network printer gets for the receipt `body` (one per copy), from a program of
    the `korvel` fixture: the printers of the other connection types must get the same bytes."""
    import json

    from http_client import request

    sink = FaultySink(("read",))
    try:
        app = korvel()
        done = app.run("set-printer", "--address", sink.address)
        assert done.returncode == 0, done.stderr
        app.start(wait_for="Print server listening", timeout=timeout)
        response = request("POST", "/print/receipt", json.dumps(body).encode(), {"Content-Type": "application/json"},
                           timeout=timeout)
        assert response.status == 200, response.text
        app.stop()
        return sink.wait_jobs(body.get("copies", 1), timeout=timeout)
    finally:
        sink.close()
