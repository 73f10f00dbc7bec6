"""The .deb package: lint, validate its metadata, install it, run it, remove it."""
import fcntl
import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEB = ROOT / "build/release/package/korvel-pos_0.1.0_amd64.deb"


def run(*args, check=True, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


@pytest.fixture(scope="module")
def contents():
    assert DEB.exists(), f"{DEB} missing: run `make package` first"
    return run("dpkg-deb", "--contents", str(DEB)).stdout


def field(name):
    return run("dpkg-deb", "--field", str(DEB), name).stdout.strip()


def test_control_fields():
    assert field("Package") == "korvel-pos"
    assert field("Version") == "0.1.0"
    assert field("Architecture") == "amd64"
    assert field("Description").splitlines()[0] == "Korvel POS Desktop — thermal printing + offline cache"
    depends = field("Depends")
    for library in ("libsqlite3-0", "libcurl4", "libsodium23", "libqrencode4", "libwebkit2gtk-4.1-0", "libgtk-3-0"):
        assert library in depends, depends
    assert field("Maintainer") and field("Homepage")


def test_layout(contents):
    for path in ("./usr/bin/korvel-pos", "./usr/lib/korvel-pos/korvel-shell-gtk.so",
                 "./usr/share/applications/com.korvel.pos.desktop", "./usr/share/metainfo/com.korvel.pos.metainfo.xml",
                 "./usr/lib/systemd/user/korvel-pos.service", "./usr/share/man/man1/korvel-pos.1.gz",
                 "./usr/share/doc/korvel-pos/copyright", "./usr/share/icons/hicolor/32x32/apps/com.korvel.pos.png",
                 "./usr/share/icons/hicolor/512x512/apps/com.korvel.pos.png",
                 "./usr/lib/udev/rules.d/70-korvel-pos-printers.rules"):
        assert path in contents, path


def test_the_usb_printer_rule_gives_the_seat_access_and_no_world_writable_node():
    with tempfile.TemporaryDirectory() as tmp:
        run("dpkg-deb", "--extract", str(DEB), tmp)
        rule = (Path(tmp) / "usr/lib/udev/rules.d/70-korvel-pos-printers.rules").read_text()
        lines = [line for line in rule.splitlines() if line and not line.startswith("#")]
        assert lines == ['SUBSYSTEM=="usbmisc", KERNEL=="lp[0-9]*", TAG+="uaccess"']
        assert "MODE" not in rule
        control = Path(tmp) / "control"
        run("dpkg-deb", "--control", str(DEB), str(control))
        assert "udevadm trigger --subsystem-match=usbmisc" in (control / "postinst").read_text()


def test_lintian_reports_no_errors():
    result = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", str(DEB), check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "\nE: " not in "\n" + result.stdout, result.stdout


def test_metadata_validates():
    with tempfile.TemporaryDirectory() as tmp:
        run("dpkg-deb", "--extract", str(DEB), tmp)
        run("desktop-file-validate", f"{tmp}/usr/share/applications/com.korvel.pos.desktop")
        result = run("appstreamcli", "validate", "--no-net", "--explain",
                     f"{tmp}/usr/share/metainfo/com.korvel.pos.metainfo.xml", check=False)
        assert result.returncode == 0, result.stdout + result.stderr
        unit = (Path(tmp) / "usr/lib/systemd/user/korvel-pos.service").read_text()
        assert "ExecStart=/usr/bin/korvel-pos --headless" in unit


def test_install_run_and_remove(tmp_path):
    """Installs on this machine with apt, runs the installed program, removes it again."""
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    with open("/tmp/korvel-pos-port-3977.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            run("apt-get", "install", "-y", "-qq", str(DEB), env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
            assert run("/usr/bin/korvel-pos", "--version").stdout == "korvel-pos 0.1.0\n"
            env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "XDG_DATA_HOME": str(tmp_path / "data"),
                   "XDG_CONFIG_HOME": str(tmp_path / "config"), "KORVEL_LOG": "info"}
            proc = subprocess.Popen(["/usr/bin/korvel-pos", "--headless"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 10
                while True:
                    try:
                        with socket.create_connection(("127.0.0.1", 3977), timeout=1) as s:
                            s.sendall(b"GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                            reply = s.recv(4096)
                        break
                    except OSError:
                        assert time.monotonic() < deadline, "the installed program does not answer on 3977"
                        time.sleep(0.05)
                assert reply.startswith(b"HTTP/1.1 200")
                assert reply.endswith(b'{"status":"disconnected","printerName":null}')
            finally:
                proc.send_signal(signal.SIGTERM)
                assert proc.wait(10) == 0
        finally:
            run("apt-get", "remove", "-y", "-qq", "korvel-pos", check=False,
                env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
            fcntl.flock(lock, fcntl.LOCK_UN)
    assert not Path("/usr/bin/korvel-pos").exists()
    assert not Path("/usr/lib/korvel-pos/korvel-shell-gtk.so").exists()
    assert (tmp_path / "data/korvel-pos/local.db").exists(), "removal must leave the user's data"
