"""The Windows installer under Wine: a silent per-user install in a prefix of its own, the
installed program answering on 3977, a silent removal that leaves the user's data; AUTOSTART=1,
and the Run value that removal takes (this install's) or leaves (another program's).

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
    # Windows Installer's own progress dialog at full UI (wixl authors no dialogs).
    assert "\nLIMITUI\t1\n" in properties


def test_package_ships_the_release_build():
    # The shipped program has no debugging sections: the release build, stripped.
    folder = PREFIX.parent / "msi-extract"
    extracted = subprocess.run(["msiextract", "-C", str(folder), str(MSI)], capture_output=True, text=True,
                               check=True).stdout.splitlines()
    program = next(folder / p for p in extracted if p.endswith("korvel-pos.exe"))
    sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", str(program)], capture_output=True, text=True,
                              check=True).stdout
    assert ".debug_info" not in sections
    subprocess.run(["rm", "-rf", str(PREFIX.parent / "msi-extract")], check=True)


def test_install_run_and_remove():
    # A leftover of an interrupted run would hide what this install does.
    wine("msiexec", "/x", windows_path(MSI), "/qn", check=False)
    wine("reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "/v", "KorvelPOS", "/f",
         check=False)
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


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def run_value():
    """The data of the Run value KorvelPOS, or None."""
    out = wine("reg", "query", RUN_KEY, "/v", "KorvelPOS", check=False).stdout
    for line in out.splitlines():
        if "KorvelPOS" in line and "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return None


def installed_program():
    return "C:\\users\\" + user_folder().name + r"\AppData\Local\Programs\Korvel POS\korvel-pos.exe"


def test_autostart_at_install_and_the_run_value_on_removal():
    wine("msiexec", "/x", windows_path(MSI), "/qn", check=False)
    wine("reg", "delete", RUN_KEY, "/v", "KorvelPOS", "/f", check=False)
    try:
        # AUTOSTART=1: the program's own registration, the quoted path of this install.
        wine("msiexec", "/i", windows_path(MSI), "/qn", "AUTOSTART=1")
        assert run_value() == '"' + installed_program() + '"'
        wine("msiexec", "/x", windows_path(MSI), "/qn")
        assert run_value() is None, "removal takes the Run value of this install"

        # Switched on later in the program: removal takes it too.
        wine("msiexec", "/i", windows_path(MSI), "/qn")
        assert run_value() is None, "auto-start is off unless asked for"
        wine(installed_program(), "set-autostart", "on")
        assert run_value() == '"' + installed_program() + '"'
        wine("msiexec", "/x", windows_path(MSI), "/qn")
        assert run_value() is None

        # A value that points at another copy of the program is not this install's to remove.
        wine("msiexec", "/i", windows_path(MSI), "/qn")
        other = r'"C:\Tills\korvel-pos.exe"'
        wine("reg", "add", RUN_KEY, "/v", "KorvelPOS", "/t", "REG_SZ", "/d", other, "/f")
        wine("msiexec", "/x", windows_path(MSI), "/qn")
        assert run_value() == other
    finally:
        wine("msiexec", "/x", windows_path(MSI), "/qn", check=False)
        wine("reg", "delete", RUN_KEY, "/v", "KorvelPOS", "/f", check=False)
        stop_prefix()
