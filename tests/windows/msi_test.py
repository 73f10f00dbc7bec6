"""The Windows installer under Wine: a silent per-user install in a prefix of its own, the
installed program answering on 3977, a silent removal that leaves the user's data; AUTOSTART=1,
and the Run value that removal takes (this install's) or leaves (another program's).

Run by CTest (mingw preset) with KORVEL_MSI, KORVEL_WINE_RUN and KORVEL_MSI_PREFIX set."""
import fcntl
import os
import socket
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from wine_server import WineServer, run_program

MSI = Path(os.environ["KORVEL_MSI"])
WINE_RUN = os.environ["KORVEL_WINE_RUN"]
PREFIX = Path(os.environ["KORVEL_MSI_PREFIX"])
PORT = 3977


def wine(*args, check=True, timeout=300):
    result = run_program([WINE_RUN, str(PREFIX), *args], timeout=timeout)
    if check:
        assert result.returncode == 0, f"{args}: {result.returncode}\n{result.stdout}{result.stderr}"
    return result


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def user_folder():
    users = [p for p in (PREFIX / "drive_c/users").iterdir() if p.name not in ("Public", "public")]
    assert len(users) == 1, users
    return users[0]


# Without a kept desktop process: with one, Wine now and then failed to start the installer.
SERVER = WineServer(WINE_RUN, PREFIX, desktop=False)


@pytest.fixture(scope="module", autouse=True)
def wine_server():
    SERVER.start()
    yield
    SERVER.stop()


def stop_prefix():
    """Ends the prefix's programs (the installed one among them) and starts its server again."""
    SERVER.stop()
    SERVER.start()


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


FLEET_KEY = r"HKLM\Software\Korvel\Korvel POS"


def fleet_values():
    """The values of the fleet's key, by name."""
    out = wine("reg", "query", FLEET_KEY, check=False).stdout
    values = {}
    for line in out.splitlines():
        name, kind, data = (line.strip().split(None, 2) + ["", "", ""])[:3]
        if kind == "REG_SZ":
            values[name] = data
    return values


def effective_addresses(tmp_path):
    """The installed program's addresses with their sources, from its support file."""
    out = tmp_path / f"support-{time.monotonic_ns()}.zip"
    result = wine(installed_program(), "support-file", "--out", windows_path(out), check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    text = zipfile.ZipFile(out).read("settings.txt").decode()
    lines = [line for line in text.splitlines() if line.startswith(("pos_url = ", "cloud_url = "))]
    return lines, result.stderr


def test_the_fleet_addresses_given_at_install(tmp_path):
    wine("msiexec", "/x", windows_path(MSI), "/qn", check=False)
    wine("reg", "delete", FLEET_KEY, "/f", check=False)
    try:
        # Each value only when its property is given; the program takes it below the user's own.
        wine("msiexec", "/i", windows_path(MSI), "/qn", "POS_URL=https://pos.fleet.example")
        assert fleet_values() == {"POS_URL": "https://pos.fleet.example"}
        lines, _ = effective_addresses(tmp_path)
        assert lines == ["pos_url = https://pos.fleet.example (fleet defaults)",
                         "cloud_url = http://localhost:8080/v1 (built-in)"]
        wine("msiexec", "/x", windows_path(MSI), "/qn")
        assert fleet_values() == {}, "removal takes the values it wrote"

        wine("msiexec", "/i", windows_path(MSI), "/qn", "POS_URL=http://10.0.0.5:3002",
             "CLOUD_API_URL=https://api.fleet.example/v1")
        assert fleet_values() == {"POS_URL": "http://10.0.0.5:3002", "CLOUD_API_URL": "https://api.fleet.example/v1"}
        lines, _ = effective_addresses(tmp_path)
        assert lines == ["pos_url = http://10.0.0.5:3002 (fleet defaults)",
                         "cloud_url = https://api.fleet.example/v1 (fleet defaults)"]
        wine("msiexec", "/x", windows_path(MSI), "/qn")

        # Plainly not an address: the installer refuses and writes nothing.
        for bad in ["POS_URL=not-an-address", "POS_URL=ftp://pos.fleet.example", "CLOUD_API_URL=https://",
                    "POS_URL=https://user@pos.fleet.example"]:
            refused = wine("msiexec", "/i", windows_path(MSI), "/qn", bad, check=False)
            # 1603, the installer's fatal error, of which a Unix exit status keeps the low byte.
            assert refused.returncode == 1603 % 256, (bad, refused.returncode)
            assert fleet_values() == {}
            assert not Path(str(user_folder()) + "/AppData/Local/Programs/Korvel POS/korvel-pos.exe").exists()

        # What the installer's conditions cannot tell, the program refuses when it reads it.
        wine("msiexec", "/i", windows_path(MSI), "/qn", "POS_URL=https://pos.fleet.example:70000")
        assert fleet_values() == {"POS_URL": "https://pos.fleet.example:70000"}
        lines, stderr = effective_addresses(tmp_path)
        assert lines == ["pos_url = http://localhost:3002 (built-in)", "cloud_url = http://localhost:8080/v1 (built-in)"]
        log = (user_folder() / "AppData/Roaming/korvel-pos/logs/korvel-pos.log").read_text(errors="replace")
        assert "Fleet default POS_URL ignored: 'https://pos.fleet.example:70000' is not a web address" in log
    finally:
        wine("msiexec", "/x", windows_path(MSI), "/qn", check=False)
        wine("reg", "delete", FLEET_KEY, "/f", check=False)


def test_the_fleet_values_are_conditional_in_the_package():
    # wixl writes no component conditions; the build sets them in the Component table.
    components = subprocess.run(["msiinfo", "export", str(MSI), "Component"], capture_output=True, text=True,
                                check=True).stdout
    rows = {line.split("\t")[0]: line.split("\t") for line in components.splitlines()}
    assert rows["FleetPosUrl"][4] == "POS_URL OR REMOVE"
    assert rows["FleetCloudUrl"][4] == "CLOUD_API_URL OR REMOVE"
    assert rows["Program"][4] == ""
    # 64-bit components: the values land where the 64-bit program reads them, not in WOW6432Node.
    assert int(rows["FleetPosUrl"][3]) & 256 and int(rows["FleetCloudUrl"][3]) & 256
