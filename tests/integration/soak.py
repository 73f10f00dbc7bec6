"""Soak and load: wrk against /print/status while receipts flow to a sink printer.

Every receipt answered 200 must arrive at the sink byte for byte (checked against a
reference copy printed before the load, with only the invoice number differing), wrk
must see no error and no non-200 answer, and the resident memory after the run must be
within 2 MB of the memory after warm-up.

The soak test runs it briefly; bench/soak runs the long form against the release build:
    python3 tests/integration/soak.py --bin build/release/src/app/korvel-pos --seconds 60
"""
import argparse
import fcntl
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from sinks import FaultySink  # noqa: E402

PORT = 3977
REFERENCE = "INV-REF000000"


def invoice(n):
    return f"INV-{n:09d}"  # as long as REFERENCE, so that rows pad alike


def receipt_body(number):
    body = {
        "invoiceNumber": number, "shopName": "Corner Shop", "staffName": "Ana",
        "createdAt": "2026-12-15T10:00:00Z", "customerName": "Bo",
        "lines": [{"name": f"Item {i}", "uniqueKey": f"SN-{i:04d}", "sellPrice": 1000 + i, "discount": i % 3,
                   "netPrice": 1000} for i in range(8)],
        "totalNet": 8000, "invoiceType": "sale", "thermalStyle": "detailed",
    }
    return json.dumps(body).encode()


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def hwm_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def post_receipt(conn, number):
    conn.request("POST", "/print/receipt", body=receipt_body(number), headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    response.read()
    return response.status


class ReceiptFlow:
    """Posts receipts one after another on a keep-alive connection until stopped."""

    def __init__(self, first):
        self.next = first
        self.answered = []   # invoice numbers answered 200
        self.failed = []     # (number, status or error)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(30)

    def _run(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        while not self._stop.is_set():
            number = invoice(self.next)
            self.next += 1
            try:
                status = post_receipt(conn, number)
            except OSError as e:
                self.failed.append((number, repr(e)))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
                continue
            (self.answered.append(number) if status == 200 else self.failed.append((number, status)))
        conn.close()


def run_wrk(seconds, connections, threads=2, timeout="10s"):
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", f"--timeout={timeout}",
                          "--latency", f"http://127.0.0.1:{PORT}/print/status"],
                         capture_output=True, text=True, check=True).stdout
    return parse_wrk(out)


def _duration_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def parse_wrk(out):
    result = {"output": out, "socket_errors": 0, "non_2xx": 0}
    result["requests"] = int(re.search(r"(\d+) requests in", out).group(1))
    result["requests_per_s"] = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}(?:\.000)?%\s+(\S+)", out, re.M)
        result[f"p{pct}_ms"] = _duration_ms(m.group(1)) if m else None
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        result["socket_errors"] = sum(int(x) for x in m.groups())
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        result["non_2xx"] = int(m.group(1))
    return result


class Program:
    """korvel-pos --headless in fresh folders, its printer set to the sink."""

    def __init__(self, binary, home: Path, printer_address, env_extra=None):
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for sub in ("data", "config"):
            (home / sub).mkdir(parents=True, exist_ok=True)
        self.env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
                         "XDG_CONFIG_HOME": str(home / "config"), "KORVEL_LOG": "error"})
        self.env.update(env_extra or {})
        subprocess.run([binary, "set-printer", "--address", printer_address], env=self.env, check=True,
                       capture_output=True)
        self.stderr = open(home / "stderr.log", "wb")
        self.proc = subprocess.Popen([binary, "--headless"], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
        self.stop()
        raise RuntimeError("korvel-pos did not start listening")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()
        return self.proc.returncode


def soak(binary, seconds, connections, home: Path, warmup_seconds=3, env_extra=None):
    sink = FaultySink(("read",), rcvbuf=None)
    program = Program(binary, home, sink.address, env_extra)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        assert post_receipt(conn, REFERENCE) == 200
        conn.close()
        reference = sink.wait_jobs(1)[0]
        assert REFERENCE.encode() in reference

        # Warm-up: the same load, briefly.
        warm_flow = ReceiptFlow(first=10_000_000)
        warm_flow.start()
        run_wrk(warmup_seconds, connections)
        warm_flow.stop()
        sink.wait_jobs(1 + len(warm_flow.answered), timeout=30)
        time.sleep(0.5)
        rss_warm = rss_kb(program.proc.pid)
        with sink.lock:
            sink.jobs.clear()

        flow = ReceiptFlow(first=1)
        flow.start()
        load = run_wrk(seconds, connections)
        flow.stop()
        jobs = sink.wait_jobs(len(flow.answered), timeout=30)
        time.sleep(0.5)
        with sink.lock:
            jobs = list(sink.jobs)
        rss_after = rss_kb(program.proc.pid)
        peak = hwm_kb(program.proc.pid)

        expected = sorted(reference.replace(REFERENCE.encode(), n.encode()) for n in flow.answered)
        exact = sorted(jobs) == expected
        result = {
            "seconds": seconds, "connections": connections,
            "status_requests": load["requests"], "status_requests_per_s": load["requests_per_s"],
            "status_p50_ms": load["p50_ms"], "status_p99_ms": load["p99_ms"],
            "wrk_socket_errors": load["socket_errors"], "wrk_non_2xx": load["non_2xx"],
            "receipts_answered_200": len(flow.answered), "receipts_failed": flow.failed[:10],
            "receipts_at_printer": len(jobs), "receipts_byte_exact": exact,
            "rss_after_warmup_kb": rss_warm, "rss_after_run_kb": rss_after,
            "rss_growth_kb": rss_after - rss_warm, "peak_rss_kb": peak,
            "still_running": program.proc.poll() is None,
        }
        return result
    finally:
        code = program.stop()
        sink.close()
        if code not in (0, None):
            raise RuntimeError(f"korvel-pos ended with {code}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/release/src/app/korvel-pos")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--connections", type=int, default=256)
    args = parser.parse_args()
    with open("/tmp/korvel-pos-port-3977.lock", "w") as lock, tempfile.TemporaryDirectory() as home:
        fcntl.flock(lock, fcntl.LOCK_EX)
        result = soak(os.path.abspath(args.bin), args.seconds, args.connections, Path(home))
    print(json.dumps(result, indent=2))
    ok = (result["wrk_socket_errors"] == 0 and result["wrk_non_2xx"] == 0 and not result["receipts_failed"]
          and result["receipts_byte_exact"] and result["rss_growth_kb"] <= 2048 and result["still_running"])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
