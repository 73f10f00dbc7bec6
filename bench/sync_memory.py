#!/usr/bin/env python3
"""Peak resident memory of `korvel-pos sync` for a hostile cloud reply: 16 MiB (the body cap) of tiny entries.

    bench/sync_memory.py build/release/src/app/korvel-pos [more binaries to compare]

A fake cloud on 127.0.0.1 serves the body; each binary pairs in fresh folders, syncs once, and its peak
resident set (GNU time's maximum resident set size) and wall time are printed.
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

CAP = 16 * 1024 * 1024


def body(shape):
    head, tail = b'{"data":{"data":[', b"]}}"
    if shape == "tiny":
        entry = lambda i: b'{"id":"%x"}' % i
    else:
        entry = lambda i: (b'{"id":"se-%08d","orgId":"org-1","productId":"p-%d","shopId":"shop-1","sellPrice":%d,'
                           b'"maxDiscount":5,"status":"available"}' % (i, i, 1000 + i))
    parts, size, i = [], len(head) + len(tail), 0
    while True:
        e = entry(i)
        if size + len(e) + 1 > CAP:
            break
        parts.append(e)
        size += len(e) + 1
        i += 1
    return head + b",".join(parts) + tail, i


def serve(payload):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run(binary, url):
    home = Path(tempfile.mkdtemp())
    env = {**os.environ, "HOME": str(home), "XDG_DATA_HOME": str(home / "d"), "XDG_CONFIG_HOME": str(home / "c"),
           "CLOUD_API_URL": url, "NO_PROXY": "*", "no_proxy": "*"}
    subprocess.run([binary, "pair", "--shop-id", "shop-1"], input=b"tok", env=env, check=True, capture_output=True)
    started = time.monotonic()
    # Through /usr/bin/time: a process keeps across exec the peak of the one that forked it, which
    # here would be this script holding the bodies.
    done = subprocess.run(["/usr/bin/time", "-f", "%M", binary, "sync"], env=env, capture_output=True, text=True)
    wall = time.monotonic() - started
    lines = done.stderr.strip().splitlines()
    out = done.stdout.strip() or lines[-2]
    return int(lines[-1]) / 1024, wall, out


def main():
    for shape in ("tiny", "full"):
        payload, count = body(shape)
        server = serve(payload)
        url = f"http://127.0.0.1:{server.server_address[1]}/v1"
        for binary in sys.argv[1:]:
            peak, wall, out = run(binary, url)
            print(f"| {binary} | {shape}: {len(payload) / 2**20:.1f} MiB, {count} entries | {peak:.0f} MiB | "
                  f"{wall:.1f} s | {out} |")
        server.shutdown()


if __name__ == "__main__":
    main()
