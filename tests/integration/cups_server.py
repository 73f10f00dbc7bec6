"""A CUPS daemon of the tests' own: its configuration, spool and logs in a folder of its own,
listening on a loopback port and a socket in that folder, started and stopped by the test.
Raw queues made with lpadmin lead to the tests' fake printers (socket backend), so what the
Windows spooler under Wine hands to CUPS reaches a fake printer byte for byte."""
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

CUPSD = "/usr/sbin/cupsd"
LPADMIN = "/usr/sbin/lpadmin"


def available() -> bool:
    return all(Path(p).exists() for p in (CUPSD, LPADMIN, "/usr/lib/cups/backend/socket"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CupsServer:
    def __init__(self, folder: Path):
        self.folder = folder
        self.port = free_port()
        self.server = f"127.0.0.1:{self.port}"
        self.proc = None

    def start(self, timeout=20):
        root = self.folder
        for sub in ("spool", "spool/tmp", "cache", "state", "log", "ppd", "ssl"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        # The backends run as the user lp: it must reach the spool.
        for path in (root, root / "spool", root / "spool/tmp", root / "cache", root / "state"):
            os.chmod(path, 0o777)
        (root / "cupsd.conf").write_text(f"""
Listen 127.0.0.1:{self.port}
Browsing Off
DefaultAuthType None
LogLevel warn
MaxLogSize 0
WebInterface No
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
""")
        (root / "cups-files.conf").write_text(f"""
ServerRoot {root}
RequestRoot {root}/spool
TempDir {root}/spool/tmp
CacheDir {root}/cache
StateDir {root}/state
ErrorLog {root}/log/error_log
AccessLog {root}/log/access_log
PageLog {root}/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
User lp
Group lp
SystemGroup root
FileDevice No
""")
        self.log = open(root / "log" / "cupsd.out", "wb")
        self.proc = subprocess.Popen([CUPSD, "-f", "-c", str(root / "cupsd.conf"), "-s", str(root / "cups-files.conf")],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"cupsd ended ({self.proc.returncode}): {self.errors()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"cupsd does not listen on {self.server}: {self.errors()}")

    def errors(self) -> str:
        text = ""
        for name in ("cupsd.out", "error_log"):
            path = self.folder / "log" / name
            if path.exists():
                text += path.read_text(errors="replace")
        return text

    def add_raw_queue(self, name: str, device_uri: str):
        done = subprocess.run([LPADMIN, "-h", self.server, "-p", name, "-E", "-v", device_uri, "-m", "raw"],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr + self.errors()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)
