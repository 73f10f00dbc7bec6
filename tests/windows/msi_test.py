"""The Windows installer under Wine: a silent per-user install in a prefix of its own, the
installed program answering on 3977, a silent removal that leaves the user's data.

Run by CTest (mingw preset) with KORVEL_MSI, KORVEL_WINE_RUN and KORVEL_MSI_PREFIX set."""
import fcntl
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

MSI = Path(os.environ["KORVEL_MSI"])
WINE_RUN = os.environ["KORVEL_WINE_RUN"]
PREFIX = Path(os.environ["KORVEL_MSI_PREFIX"])
PORT = 3977


def wine(*args, check=True, timeout=300):
    result = subprocess.run([WINE_RUN, str(PREFIX), *args], capture_output=True, text=True, timeout=timeout)
    if check:
        assert result.returncode == 0, f"{args}: {result.returncode}\n{result.stdout}{result.stderr}"
    return result


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def user_folder():
    users = [p for p in (PREFIX / "drive_c/users").iterdir() if p.name not in ("Public", "public")]
    assert len(users) == 1, users
    return users[0]


def stop_prefix():
    subprocess.run([WINE_RUN, "--stop", str(PREFIX)], check=False)


def ask_status():
    with socket.create_connection(("127.0.0.1", PORT), timeout=1) as s:
        s.sendall(b"GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    return reply


def summary_info():
    return subprocess.run(["msiinfo", "suminfo", str(MSI)], capture_output=True, text=True, check=True).stdout


def test_package_asks_for_no_administrator():
    # Word count bit 8: elevated privileges are not required; no ALLUSERS: the current user only.
    source = next(line for line in summary_info().splitlines() if line.startswith("Source:"))
    assert int(source.split()[1]) & 8, source
    properties = subprocess.run(["msiinfo", "export", str(MSI), "Property"], capture_output=True, text=True,
                                check=True).stdout
    assert "ALLUSERS" not in properties
    assert "\nProductName\tKorvel POS Desktop\n" in properties


def test_install_run_and_remove():
    # A leftover of an interrupted run would hide what this install does.
    wine("msiexec", "/x", windows_path(MSI), "/qn", check=False)
    wine("cmd", "/c", "exit", "0")
    home = user_folder()
    program = home / "AppData/Local/Programs/Korvel POS/korvel-pos.exe"
    shortcut = home / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Korvel POS.lnk"
    data = home / "AppData/Roaming/korvel-pos"
    subprocess.run(["rm", "-rf", str(data)], check=True)

    wine("msiexec", "/i", windows_path(MSI), "/qn")
    try:
        assert program.is_file()
        assert shortcut.is_file()
        run_key = wine("reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", check=False).stdout
        assert "KorvelPOS" not in run_key, "auto-start is the user's switch, not the installer's"

        with open("/tmp/korvel-pos-port-3977.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            proc = subprocess.Popen([WINE_RUN, str(PREFIX), r"C:\users" + "\\" + home.name +
                                     r"\AppData\Local\Programs\Korvel POS\korvel-pos.exe", "--headless"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 60
                while True:
                    try:
                        reply = ask_status()
                        break
                    except OSError:
                        assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
                        assert time.monotonic() < deadline, "the installed program does not answer on 3977"
                        time.sleep(0.1)
                assert reply.startswith(b"HTTP/1.1 200"), reply
                assert reply.endswith(b'{"status":"disconnected","printerName":null}'), reply
            finally:
                # The prefix's Wine processes end together, the program among them.
                stop_prefix()
                proc.wait(30)
                fcntl.flock(lock, fcntl.LOCK_UN)
        assert (data / "local.db").is_file(), "the program keeps its database in the roaming data folder"
    finally:
        wine("msiexec", "/x", windows_path(MSI), "/qn")
        stop_prefix()

    assert not program.exists()
    assert not program.parent.exists(), "removal leaves no program folder"
    assert not shortcut.exists()
    assert (data / "local.db").is_file(), "removal must leave the user's data"
