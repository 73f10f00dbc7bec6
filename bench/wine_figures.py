#!/usr/bin/env python3
"""The Windows program's figures under Wine, on loopback: start-up to a listening port (headless) and
idle resident memory.

Wine's figures, not Windows': every start goes through Wine's loader, and resident memory counts
Wine's own libraries in the process. One wineserver, kept running, serves every start (as a till's
session has its system running). Run from the source tree after `make windows`:

    python3 bench/wine_figures.py [--exe build/mingw/src/app/korvel-pos.exe] [--startup-runs 15]
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))
from figures import load, timed_start  # noqa: E402

WINE_RUN = str(ROOT / "tests" / "windows" / "wine-run")


class Wine:
    def __init__(self, prefix: Path, exe: str):
        self.prefix, self.exe = prefix, exe
        self.env = {**os.environ, "WINEPREFIX": str(prefix), "KORVEL_LOG": "error"}
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run([WINE_RUN, str(prefix), "cmd", "/c", "exit", "0"], check=True, **quiet)
        subprocess.run(["wineserver", "-k"], env=self.env, **quiet)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, **quiet)
        # Wine's own services start with the first program; not counted in any figure.
        subprocess.run([WINE_RUN, str(prefix), "cmd", "/c", "exit", "0"], check=True, **quiet)
        users = [p for p in (prefix / "drive_c" / "users").iterdir() if p.name != "Public"]
        self.data = users[0] / "AppData" / "Roaming" / "korvel-pos"

    def run(self, *args):
        subprocess.run([WINE_RUN, str(self.prefix), self.exe, *args], env=self.env, check=True,
                       capture_output=True)

    def start(self):
        return subprocess.Popen([WINE_RUN, str(self.prefix), self.exe, "--headless"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    # Wine delivers SIGINT to the program as Ctrl+C.
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise


def startup(wine, runs):
    out = {"cold_ms": [], "warm_ms": [], "idle_rss_kb": [], "load": load()}
    for _ in range(runs):
        for kind in ("cold", "warm"):
            if kind == "cold":
                shutil.rmtree(wine.data, ignore_errors=True)
            timed_start(wine.start, kind, out, stop=stop, timeout=30)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=str(ROOT / "build/mingw/src/app/korvel-pos.exe"))
    parser.add_argument("--prefix", default=str(ROOT / "build/mingw/wineprefix-bench"))
    parser.add_argument("--startup-runs", type=int, default=15)
    args = parser.parse_args()
    figures = {"exe": os.path.getsize(args.exe)}
    with open("/tmp/korvel-pos-port-3977.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        wine = Wine(Path(args.prefix).resolve(), os.path.abspath(args.exe))
        try:
            figures["startup"] = startup(wine, args.startup_runs)
            s = figures["startup"]
            print(f"start-up to listening under Wine ({s['load']}): cold median "
                  f"{statistics.median(s['cold_ms']):.1f} ms, warm median {statistics.median(s['warm_ms']):.1f} ms; "
                  f"idle RSS median {statistics.median(s['idle_rss_kb'])} kB", flush=True)
        finally:
            wine.close()
    print(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
