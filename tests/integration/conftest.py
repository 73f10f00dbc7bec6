"""Fixtures that run the real korvel-pos binary on loopback.

Each program gets fresh HOME / XDG_DATA_HOME / XDG_CONFIG_HOME folders, its standard
error goes to a file that tests read, and everything started is stopped at the end.
"""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

# Also loaded by file path from the end-to-end tests' conftest, where this folder is not on the path.
sys.path.insert(0, str(Path(__file__).resolve().parent))
# Beside wine-run.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "windows"))
from sinks import FaultySink  # noqa: E402
from wine_server import WineServer, run_program  # noqa: E402

BIN = os.environ.get("KORVEL_BIN", "build/debug/src/app/korvel-pos")
PORT = 3977

# The Windows build runs under Wine in its build's prefix (tests/windows/wine-run). Its data folder is
# the prefix user's roaming AppData, emptied before each test, and Wine turns SIGINT into the console's
# Ctrl+C (SIGTERM would end the process at once).
WINE_PREFIX = os.environ.get("KORVEL_WINE_PREFIX")
WINDOWS = bool(WINE_PREFIX)
COMMAND = [str(Path(__file__).resolve().parents[1] / "windows" / "wine-run"), WINE_PREFIX, BIN] if WINDOWS else [BIN]
STOP_SIGNAL = signal.SIGINT if WINDOWS else signal.SIGTERM
# Descriptors that Wine itself opens and caches in the program's process, beside the program's own.
WINE_FD_SLACK = 8 if WINDOWS else 0


def windows_data_folder() -> Path:
    users = Path(WINE_PREFIX) / "drive_c" / "users"
    profiles = [p for p in users.iterdir() if p.name != "Public" and (p / "AppData").is_dir()]
    assert len(profiles) == 1, f"expected one user profile in {users}: {profiles}"
    return profiles[0] / "AppData" / "Roaming"


# Code pages that Windows has and Wine lacks.
WINE_LACKS_CODE_PAGES = {"CP858": "Wine has no code page 858 (Windows has it)"}


def pytest_configure(config):
    config.addinivalue_line("markers", "posix_only(reason): a fact of the Linux build that Windows does not share")
    config.addinivalue_line("markers", "code_page(name): the test needs the system's conversion to that page")
    config.addinivalue_line("markers", "not_under_wine(reason): Windows does it, Wine does not")


def pytest_runtest_setup(item):
    if not WINDOWS:
        return
    marker = item.get_closest_marker("posix_only")
    if marker:
        pytest.skip("Linux only: " + (marker.args[0] if marker.args else "a fact of the Linux build"))
    marker = item.get_closest_marker("not_under_wine")
    if marker:
        pytest.skip("Wine: " + marker.args[0])
    for marker in item.iter_markers("code_page"):
        if marker.args[0] in WINE_LACKS_CODE_PAGES:
            pytest.skip(WINE_LACKS_CODE_PAGES[marker.args[0]])


class Korvel:
    def __init__(self, home: Path, env_extra=None, args=("--headless",)):
        self.home = home
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "CLOUD_API_URL", "POS_URL"):
            self.env.pop(name, None)
        self.env.update({
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_CONFIG_HOME": str(home / "config"),
            # The channel between the running program and one-shot commands: this test's own.
            "XDG_RUNTIME_DIR": str(home / "run"),
            "KORVEL_LOG": "info",
        })
        self.env.update(env_extra or {})
        self.args = list(args)
        # Words before the command, such as "ip netns exec NAME" for a program in a namespace.
        self.prefix = []
        self.proc = None
        self.log_path = home / f"stderr-{time.monotonic_ns()}.log"

    @property
    def logged_db_path(self) -> str:
        """The store's path as the program names it in its log."""
        if not WINDOWS:
            return str(self.db_path)
        relative = self.db_path.relative_to(Path(WINE_PREFIX) / "drive_c")
        return "C:\\" + "\\".join(relative.parts)

    @property
    def db_path(self) -> Path:
        folder = windows_data_folder() if WINDOWS else Path(self.env["XDG_DATA_HOME"])
        return folder / "korvel-pos" / "local.db"

    def start(self, wait_for="Korvel POS Desktop started", timeout=10):
        self.log_path = self.home / f"stderr-{time.monotonic_ns()}.log"
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([*self.prefix, *COMMAND, *self.args], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._log)
        if wait_for:
            self.wait_for_log(wait_for, timeout)
        return self

    def log(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            if self.proc and self.proc.poll() is not None:
                raise AssertionError(f"korvel-pos exited ({self.proc.returncode}) before logging {text!r}:\n{self.log()}")
            time.sleep(0.02)
        raise AssertionError(f"no {text!r} within {timeout}s:\n{self.log()}")

    def wait_for_port(self, port=PORT, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return
            except OSError:
                if self.proc and self.proc.poll() is not None:
                    raise AssertionError(f"korvel-pos exited ({self.proc.returncode}):\n{self.log()}")
                time.sleep(0.02)
        raise AssertionError(f"port {port} not listening within {timeout}s:\n{self.log()}")

    def stop(self, sig=None, timeout=10) -> int:
        sig = sig or STOP_SIGNAL
        if not self.proc or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else 0
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"korvel-pos did not stop on {sig}:\n{self.log()}")

    def run(self, *args, stdin=None, timeout=30) -> subprocess.CompletedProcess:
        """Runs a one-shot subcommand with the same folders."""
        command = [*self.prefix, *COMMAND, *args]
        if WINDOWS:  # started again when Wine could not start it
            return run_program(command, timeout=timeout, env=self.env, input=stdin)
        return subprocess.run(command, env=self.env, input=stdin, capture_output=True, text=True, timeout=timeout)

    def sql(self, query: str) -> str:
        out = subprocess.run(["sqlite3", str(self.db_path), query], capture_output=True, text=True, check=True)
        return out.stdout


@pytest.fixture
def home(tmp_path):
    for sub in ("data", "config"):
        (tmp_path / sub).mkdir()
    (tmp_path / "run").mkdir(mode=0o700)
    if WINDOWS:
        shutil.rmtree(windows_data_folder() / "korvel-pos", ignore_errors=True)
    return tmp_path


@pytest.fixture(scope="session", autouse=True)
def wine_prefix():
    """The prefix is made once, and its wineserver kept running across the tests' programs."""
    if not WINDOWS:
        yield
        return
    server = WineServer(COMMAND[0], WINE_PREFIX)
    try:
        server.start()
    except RuntimeError as e:
        pytest.fail(f"{e} (the tests need it)")
    yield
    server.stop()


@pytest.fixture(scope="session", autouse=True)
def port_lock():
    """Port 3977 is fixed: one test session at a time on this machine, across build trees, unless
    the session has a network namespace of its own (tests/netns-run)."""
    if os.environ.get("KORVEL_PRIVATE_NET") == "1":
        yield
        return
    with open("/tmp/korvel-pos-port-3977.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
        fcntl.flock(lock, fcntl.LOCK_UN)


@pytest.fixture
def korvel(home):
    """A factory of programs sharing one home; every one started is stopped afterwards."""
    started = []

    def make(**kwargs):
        app = Korvel(home, **kwargs)
        started.append(app)
        return app

    yield make
    for app in started:
        if app.proc and app.proc.poll() is None:
            app.proc.kill()
            app.proc.wait()


@pytest.fixture
def printer():
    sinks = []

    def make(**kwargs):
        sink = FaultySink(rcvbuf=0, **kwargs)
        sinks.append(sink)
        return sink

    yield make
    for sink in sinks:
        sink.close()


# --- A program serving with its printer set ----------------------------------------------

@pytest.fixture
def serving(korvel):
    """Starts a program whose printer is at `address`, with set-printer's further settings."""
    def start(address, *settings):
        app = korvel()
        saved = app.run("set-printer", "--address", address, *settings)
        assert saved.returncode == 0, saved.stderr
        app.start(wait_for="Print server listening")
        return app
    return start
