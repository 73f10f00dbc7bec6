#!/usr/bin/env python3
"""What hostile connections can make the print server hold: resident memory of the program while N connections
each push one request shape at it as far as the server lets them, and what a connection place costs at most.

    /work/isolate bench/hostile_memory.py build/release/src/app/korvel-pos [connections]

Runs the program with fresh folders on 127.0.0.1:3977 (inside a network namespace of its own, as above), and
stops it at the end. Each shape is sent until the server answers or stops reading, then held open.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HEAD = (b"POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n")


def shapes():
    return {
        # Chunk extensions that never end, the fault once found: 1 GB from four connections.
        "chunk extension without end": (HEAD + b"1;e=", b"a" * 65536),
        "trailer without end": (HEAD + b"1\r\n{\r\n0\r\nX-T: ", b"a" * 65536),
        "header without end": (b"GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ", b"a" * 65536),
        # The largest body a request may have, held one byte short of its end.
        "2 MiB body, one byte short": (b"POST /print/receipt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       b"Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n",
                                       b" " * 65536),
    }


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def push(sockets, head, filler, limit, seconds=20):
    """Sends head, then filler until `limit` bytes per socket, the server closes or stops reading."""
    for s in sockets:
        s.setblocking(False)
        s.send(head)
    sent = {s: len(head) for s in sockets}
    live = set(sockets)
    deadline = time.monotonic() + seconds
    while live and time.monotonic() < deadline:
        progressed = False
        for s in list(live):
            if sent[s] >= limit:
                live.discard(s)
                continue
            try:
                n = s.send(filler[: min(len(filler), limit - sent[s])])
                sent[s] += n
                progressed = True
            except BlockingIOError:
                pass
            except OSError:
                live.discard(s)
        if not progressed:
            time.sleep(0.05)
            # Nobody reads any more: the server holds what it was willing to hold.
            if all(not _writable(s) for s in live):
                break
    return sum(sent.values())


def _writable(s):
    import select
    return bool(select.select([], [s], [], 0)[1])


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    home = Path(tempfile.mkdtemp())
    env = {**os.environ, "HOME": str(home), "XDG_DATA_HOME": str(home / "d"), "XDG_CONFIG_HOME": str(home / "c")}
    proc = subprocess.Popen([binary, "--headless"], env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", 3977), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.3)
        idle = rss_kib(proc.pid)
        print(f"idle: {idle / 1024:.1f} MiB resident; {count} connections per shape")
        print("| shape | bytes sent per connection | resident | per connection |")
        print("|---|---|---|---|")
        for name, (head, filler) in shapes().items():
            before = rss_kib(proc.pid)
            sockets = [socket.create_connection(("127.0.0.1", 3977)) for _ in range(count)]
            sent = push(sockets, head, filler, limit=3 * 1024 * 1024)
            time.sleep(0.5)
            during = rss_kib(proc.pid)
            print(f"| {name} | {sent // count // 1024} KiB | {during / 1024:.1f} MiB | "
                  f"{(during - before) / count:.0f} KiB |")
            for s in sockets:
                s.close()
            time.sleep(1.0)
    finally:
        proc.terminate()
        proc.wait(10)


if __name__ == "__main__":
    main()
