"""Fake network printers with faults, for the fault and soak tests.

FaultySink plays one behaviour per accepted connection, from a list (the last one
repeats): "read" records every byte until the program closes; "reset" reads a few bytes
and then resets the connection; "stall" accepts and never reads. Receive buffers are
small by default so that a large job cannot vanish into the kernel at once. With
refuse_after=N it stops listening once it has accepted N connections, so the next
connection is refused whatever the timing.
"""
import socket
import struct
import threading
import time


class FaultySink:
    def __init__(self, behaviours=("read",), rcvbuf=4096, reset_after=1000, refuse_after=None):
        self.behaviours = list(behaviours)
        self.refuse_after = refuse_after
        self.reset_after = reset_after
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:  # set before listen() so that accepted sockets inherit it
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.server.bind(("127.0.0.1", 0))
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
            target = self._read if behaviour == "read" else self._reset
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
