#!/usr/bin/env python3
"""The whole program's figures on loopback, against the release build.

Start-up to a listening port (headless), idle and loaded resident memory, binary size,
requests/s with p50/p99 for /print/status and /print/receipt (sink printer, wrk), and
the receipt latency harness. Each figure is printed with the load average of the
machine when it was taken. Run from the source tree after `make release`:

    python3 bench/figures.py [--bin build/release/src/app/korvel-pos] [--seconds 20] [--repeat 3]
"""
import argparse
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from soak import parse_wrk, receipt_body  # noqa: E402

PORT = 3977


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def env_for(home: Path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for sub in ("data", "config"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / "data"), "XDG_CONFIG_HOME": str(home / "config"),
                "KORVEL_LOG": "error"})
    return env


def status_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(key)


def wait_listening(proc, timeout=10.0):
    """Seconds from now until port 3977 accepts, polling as fast as connect() fails."""
    start = time.perf_counter()
    while True:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", PORT))
            return time.perf_counter() - start
        except OSError:
            if proc.poll() is not None or time.perf_counter() - start > timeout:
                raise RuntimeError("korvel-pos did not listen")
        finally:
            s.close()


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(15)


def timed_start(start, kind, out, stop=stop, timeout=10.0):
    """Times start() until the program listens into out[KIND_ms]; a warm start also records the idle RSS."""
    started = time.perf_counter()
    proc = start()
    wait_listening(proc, timeout)
    out[f"{kind}_ms"].append((time.perf_counter() - started) * 1000)
    if kind == "warm":
        time.sleep(1.0)
        out["idle_rss_kb"].append(status_kb(proc.pid, "VmRSS"))
    stop(proc)


def startup(binary, runs):
    """Start-up to listening: cold (a fresh data folder, the store is created) and warm."""
    out = {"cold_ms": [], "warm_ms": [], "idle_rss_kb": [], "load": load()}
    with tempfile.TemporaryDirectory() as tmp:
        warm_home = Path(tmp) / "warm"
        for i in range(runs):
            for kind, home in (("cold", Path(tmp) / f"cold{i}"), ("warm", warm_home)):
                env = env_for(home)
                timed_start(lambda: subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.DEVNULL,
                                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                            kind, out)
    return out


class Server:
    def __init__(self, binary, home, sink_port):
        env = env_for(home)
        subprocess.run([binary, "set-printer", "--address", f"127.0.0.1:{sink_port}"], env=env, check=True,
                       capture_output=True)
        self.proc = subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop(self.proc)


class PrinterSink:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "0"], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        jobs, job_count, _, byte_count = self.proc.stdout.readline().split()
        self.proc.wait(10)
        return int(job_count), int(byte_count)


def wrk(path, seconds, connections, lua=None):
    args = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout=10s", "--latency"]
    if lua:
        args += ["-s", lua]
    out = subprocess.run(args + [f"http://127.0.0.1:{PORT}{path}"], capture_output=True, text=True,
                         check=True).stdout
    result = parse_wrk(out)
    result.pop("output")
    return result


def load_runs(binary, sink_binary, seconds, repeat, connections):
    out = {"status": [], "receipt": []}
    sink = PrinterSink(sink_binary)
    body = receipt_body("INV-000000001").decode()
    with tempfile.TemporaryDirectory() as tmp:
        lua = Path(tmp) / "post_receipt.lua"
        lua.write_text('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                       f"wrk.body = {json.dumps(body)}\n")
        with Server(binary, Path(tmp) / "home", sink.port) as server:
            out["rss_before_kb"] = status_kb(server.proc.pid, "VmRSS")
            for _ in range(repeat):
                out["status"].append({"load": load(), **wrk("/print/status", seconds, connections)})
            for _ in range(repeat):
                out["receipt"].append({"load": load(), **wrk("/print/receipt", seconds, connections, str(lua))})
            out["rss_after_kb"] = status_kb(server.proc.pid, "VmRSS")
            out["peak_rss_kb"] = status_kb(server.proc.pid, "VmHWM")
    out["printer_jobs"], out["printer_bytes"] = sink.close()
    out["receipts_answered"] = sum(r["requests"] - r["non_2xx"] for r in out["receipt"])
    return out


def sync_500(binary, runs):
    """`korvel-pos sync` of one page of 500 entries from a fake cloud on loopback, as a whole
    command (process start, store open, fetch, parse, 500 upserts each committed alone).
    First sync into an empty store (inserts), then again into the same store (updates)."""
    entries = [{"id": f"se-{i:04d}", "orgId": "org-1", "productId": f"p-{i}", "shopId": "shop-1",
                "warehouseId": "w-1", "uniqueKey": f"SN-{i}", "sellPrice": 1000 + i, "maxDiscount": 50,
                "conditionGrade": "A", "status": "available", "source": "cloud"} for i in range(500)]
    body = json.dumps({"data": {"data": entries}}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    cloud = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=cloud.serve_forever, daemon=True).start()
    out = {"insert_ms": [], "update_ms": [], "load": load()}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for i in range(runs):
                env = env_for(Path(tmp) / f"home{i}")
                env.update({"CLOUD_API_URL": f"http://127.0.0.1:{cloud.server_address[1]}/v1", "NO_PROXY": "*"})
                subprocess.run([binary, "pair", "--shop-id", "shop-1"], input="tok\n", text=True, env=env,
                               check=True, capture_output=True)
                for kind in ("insert", "update"):
                    started = time.perf_counter()
                    done = subprocess.run([binary, "sync"], env=env, capture_output=True, text=True, check=True)
                    out[f"{kind}_ms"].append((time.perf_counter() - started) * 1000)
                    assert done.stdout == "Synced 500 entries\n", done.stdout
    finally:
        cloud.shutdown()
        cloud.server_close()
    return out


def binary_size(binary):
    with tempfile.TemporaryDirectory() as tmp:
        stripped = Path(tmp) / "stripped"
        subprocess.run(["strip", "-o", str(stripped), binary], check=True)
        text = subprocess.run(["size", binary], capture_output=True, text=True, check=True).stdout.splitlines()[1]
        return {"file": os.path.getsize(binary), "stripped": os.path.getsize(stripped),
                "text_data_bss": [int(x) for x in text.split()[:3]]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=str(ROOT / "build/release/src/app/korvel-pos"))
    parser.add_argument("--bench-dir", default=str(ROOT / "build/release/bench"))
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--startup-runs", type=int, default=30)
    parser.add_argument("--sync-runs", type=int, default=10)
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    figures = {"cpu": os.cpu_count()}
    with open("/tmp/korvel-pos-port-3977.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        figures["binary"] = binary_size(binary)
        figures["startup"] = startup(binary, args.startup_runs)
        figures["sync_500"] = sync_500(binary, args.sync_runs)
        figures["load"] = load_runs(binary, os.path.join(args.bench_dir, "printer_sink"), args.seconds, args.repeat,
                                    args.connections)
        latency_load = load()
        latency = subprocess.run([os.path.join(args.bench_dir, "receipt_latency"), "--bin", binary],
                                 capture_output=True, text=True, check=True).stdout
        figures["receipt_latency"] = {"load": latency_load, "output": latency}

    s = figures["startup"]
    print(json.dumps(figures, indent=2))
    print()
    print(f"binary: {figures['binary']['file']} bytes, stripped {figures['binary']['stripped']}")
    print(f"start-up to listening ({s['load']}): cold median {statistics.median(s['cold_ms']):.1f} ms, "
          f"warm median {statistics.median(s['warm_ms']):.1f} ms (max {max(s['warm_ms']):.1f}); "
          f"idle RSS median {statistics.median(s['idle_rss_kb'])} kB")
    y = figures["sync_500"]
    print(f"sync of 500 entries ({y['load']}): into an empty store median {statistics.median(y['insert_ms']):.0f} ms, "
          f"again (updates) median {statistics.median(y['update_ms']):.0f} ms")
    for kind in ("status", "receipt"):
        for r in figures["load"][kind]:
            print(f"/print/{kind} c={args.connections} ({r['load']}): {r['requests_per_s']:.0f} req/s, "
                  f"p50 {r['p50_ms']:.2f} ms, p99 {r['p99_ms']:.2f} ms, errors {r['socket_errors']}, "
                  f"non-2xx {r['non_2xx']}")
    l = figures["load"]
    print(f"RSS: {l['rss_before_kb']} kB before load, {l['rss_after_kb']} kB after, peak {l['peak_rss_kb']} kB; "
          f"printer got {l['printer_jobs']} jobs for {l['receipts_answered']} receipts answered 200")
    print(f"receipt latency ({figures['receipt_latency']['load']}):\n{latency}")


if __name__ == "__main__":
    main()
