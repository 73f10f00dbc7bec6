"""A till set up and run by the shop: its addresses as settings with fleet defaults, changes from
the command line that reach the running program, the log file and the support file."""
import os
import pty
import select
import stat
import time
import zipfile

import pytest

from clouds import FakeCloud
from conftest import BIN
from http_client import request
from test_print_server import receipt

posix_only = pytest.mark.posix_only


def settings_txt(app, tmp_path) -> str:
    out = tmp_path / f"support-{time.monotonic_ns()}.zip"
    result = app.run("support-file", "--out", str(out))
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"Support file written to {out}\n"
    return zipfile.ZipFile(out).read("settings.txt").decode()


def address_lines(text):
    return [line for line in text.splitlines() if line.startswith(("pos_url = ", "cloud_url = "))]


@posix_only("the fleet file of Linux")
@pytest.mark.parametrize("fleet, stored, env, expected", [
    (None, {}, {},
     ["pos_url = http://localhost:3002 (built-in)", "cloud_url = http://localhost:8080/v1 (built-in)"]),
    ("# shop fleet\nPOS_URL = https://pos.fleet.example\nCLOUD_API_URL=https://api.fleet.example/v1\n", {}, {},
     ["pos_url = https://pos.fleet.example (fleet defaults)",
      "cloud_url = https://api.fleet.example/v1 (fleet defaults)"]),
    ("POS_URL=https://pos.fleet.example\n", {"set-pos-url": "https://pos.mine.example"}, {},
     ["pos_url = https://pos.mine.example (saved)", "cloud_url = http://localhost:8080/v1 (built-in)"]),
    ("POS_URL=https://pos.fleet.example\n", {"set-pos-url": "https://pos.mine.example"},
     {"POS_URL": "https://pos.env.example"},
     ["pos_url = https://pos.env.example (environment)", "cloud_url = http://localhost:8080/v1 (built-in)"]),
    # A broken fleet file must not take the till off its built-in default.
    ("POS_URL=not an address!!\nCLOUD_API_URL=ftp://x\n", {}, {},
     ["pos_url = http://localhost:3002 (built-in)", "cloud_url = http://localhost:8080/v1 (built-in)"]),
])
def test_address_precedence(korvel, tmp_path, fleet, stored, env, expected):
    extra = {"KORVEL_TEST_DEFAULTS_FILE": str(tmp_path / "defaults.conf")}
    if fleet is not None:
        (tmp_path / "defaults.conf").write_text(fleet)
    app = korvel(env_extra=extra)
    for command, url in stored.items():
        assert app.run(command, url).returncode == 0
    app.env.update(env)
    assert address_lines(settings_txt(app, tmp_path)) == expected


@posix_only("the fleet file of Linux")
def test_a_bad_fleet_address_is_refused_with_a_line(korvel, tmp_path):
    (tmp_path / "defaults.conf").write_text("POS_URL=https://pos.fleet.example:70000\nCLOUD_API_URL=ftp://x\n")
    app = korvel(env_extra={"KORVEL_TEST_DEFAULTS_FILE": str(tmp_path / "defaults.conf")})
    assert address_lines(settings_txt(app, tmp_path)) == [
        "pos_url = http://localhost:3002 (built-in)", "cloud_url = http://localhost:8080/v1 (built-in)"]
    for name, value in [("POS_URL", "https://pos.fleet.example:70000"), ("CLOUD_API_URL", "ftp://x")]:
        line = f"Fleet default {name} ignored: '{value}' is not a web address: give http:// or https://"
        assert line in log_file(app).read_text()


@pytest.mark.parametrize("command, url, code, out_or_err", [
    ("set-pos-url", "https://pos.shop.example", 0, "POS address saved\n"),
    ("set-pos-url", "http://192.168.1.20:3002/till?x=1", 0, "POS address saved\n"),
    ("set-pos-url", "HTTPS://[::1]:8443/", 0, "POS address saved\n"),
    ("set-cloud-url", "https://api.shop.example/v1", 0, "Cloud address saved\n"),
    ("set-pos-url", "not an address!!", 2, "'not an address!!' is not a web address"),
    ("set-pos-url", "ftp://pos.shop.example", 2, "is not a web address"),
    ("set-pos-url", "https://", 2, "is not a web address"),
    ("set-pos-url", "https://:3002", 2, "is not a web address"),
    ("set-pos-url", "https://host:0", 2, "is not a web address"),
    ("set-pos-url", "https://host:65536", 2, "is not a web address"),
    ("set-pos-url", "https://user@host", 2, "is not a web address"),
    ("set-cloud-url", "localhost:8080/v1", 2, "is not a web address"),
])
def test_addresses_are_checked(korvel, command, url, code, out_or_err):
    app = korvel()
    result = app.run(command, url)
    assert result.returncode == code, result.stderr
    if code == 0:
        assert result.stdout == out_or_err
        key = "app.pos_url" if command == "set-pos-url" else "app.cloud_url"
        assert app.sql(f"SELECT value FROM settings WHERE key = '{key}'").strip() == url
    else:
        assert out_or_err in result.stderr and "http:// or https://" in result.stderr
        assert result.stdout == ""


def test_the_environment_is_said_to_win(korvel):
    app = korvel(env_extra={"POS_URL": "https://pos.env.example"})
    result = app.run("set-pos-url", "https://pos.mine.example")
    assert result.stdout == "POS address saved; POS_URL in the environment overrides it\n"


@pytest.mark.parametrize("args, accepted", [
    (["--address", "192.168.1.50"], True),
    (["--address", "printer.local:9100", "--paper-width", "58"], True),
    (["--address", "10.0.0.7:65535", "--paper-width", "80"], True),
    (["--address", "not an address!!"], False),
    (["--address", "10.0.0.300"], False),
    (["--address", "10.0.0"], False),
    (["--address", "printer:0"], False),
    (["--address", "printer:70000"], False),
    (["--address", ":9100"], False),
    (["--address", "printer", "--paper-width", "0"], False),
    (["--address", "printer", "--paper-width", "76"], False),
])
def test_printer_input_is_checked(korvel, args, accepted):
    app = korvel()
    result = app.run("set-printer", *args)
    if accepted:
        assert (result.returncode, result.stdout) == (0, "Printer config saved\n"), result.stderr
        return
    assert result.returncode == 2 and result.stdout == ""
    if "--paper-width" in args:
        assert "--paper-width must be 58 or 80" in result.stderr
    else:
        assert "host name or IPv4 address, optionally with a port from 1 to 65535" in result.stderr


def test_a_change_reaches_the_running_program(korvel, printer):
    first, second = printer(), printer()
    app = korvel()
    assert app.run("set-printer", "--address", first.address).stdout == "Printer config saved\n"
    app.start(wait_for="Print server listening")
    assert request("POST", "/print/receipt", body=receipt(invoiceNumber="A-1")).status == 200
    result = app.run("set-printer", "--address", second.address, "--paper-width", "58")
    assert (result.returncode, result.stdout) == (0, "Printer config saved and applied\n"), result.stderr
    app.wait_for_log("Setting changed: printer (applied from the command line)")
    # The next receipt goes to the new printer, laid out for its paper, with no restart.
    assert request("POST", "/print/receipt", body=receipt(invoiceNumber="B-2")).status == 200
    deadline = time.monotonic() + 5
    while not second.jobs and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [b"A-1" in job for job in first.jobs] == [True]
    assert len(second.jobs) == 1 and b"B-2" in second.jobs[0]
    assert request("GET", "/print/status").json()["status"] in ("connected", "disconnected")
    assert app.stop() == 0
    # With nothing running the change is only saved.
    assert app.run("set-printer", "--address", first.address).stdout == "Printer config saved\n"


def test_pairing_and_cloud_address_reach_the_running_program(korvel):
    cloud = FakeCloud()
    try:
        app = korvel()
        app.start(wait_for="Print server listening")
        paired = app.run("pair", "--shop-id", "shop-9", stdin="tok-secret-9\n")
        assert paired.stdout == "Paired successfully; applied by the running program\n", paired.stderr
        moved = app.run("set-cloud-url", cloud.url())
        assert (moved.returncode, moved.stdout) == (0, "Cloud address saved and applied\n"), moved.stderr
        for key in ("pairing", "app.cloud_url"):
            app.wait_for_log(f"Setting changed: {key} (applied from the command line)")
        assert "tok-secret-9" not in app.log()
        assert app.run("sync").returncode == 0
        assert cloud.requests and cloud.requests[-1]["path"] == "/v1/inventory/shops/shop-9/available?limit=500"
        assert app.stop() == 0
    finally:
        cloud.close()


def test_allowed_hosts_reach_the_running_program(korvel):
    app = korvel()
    app.start(wait_for="Print server listening")
    assert request("GET", "/print/status", headers={"Host": "till.shop.lan"}).status == 421
    result = app.run("set-allowed-hosts", "till.shop.lan")
    assert result.stdout == "Allowed host names saved and applied\n", result.stderr
    assert request("GET", "/print/status", headers={"Host": "till.shop.lan"}).status == 200


@posix_only("the Unix socket's mode")
def test_the_channel_is_this_users_alone(korvel, home):
    app = korvel().start(wait_for="Print server listening")
    sock = home / "run" / "korvel-pos.sock"
    assert stat.S_ISSOCK(sock.stat().st_mode)
    assert stat.S_IMODE(sock.stat().st_mode) == 0o600
    assert app.stop() == 0
    assert not sock.exists()


def test_a_second_bridge_keeps_its_own_rule(korvel):
    first = korvel().start(wait_for="Print server listening")
    second = korvel().start(wait_for=None)
    assert second.proc.wait(20) == 1
    assert "Another Korvel POS runs for this user" in second.log()
    # The first still hears changes.
    assert first.run("set-pos-url", "https://pos.shop.example").stdout == "POS address saved and applied\n"
    assert first.stop() == 0


def log_file(app):
    return app.db_path.parent / "logs" / "korvel-pos.log"


def test_the_log_file_holds_the_outcomes(korvel, printer):
    sink = printer()
    app = korvel(env_extra={"KORVEL_LOG": ""})  # standard error: errors only, the file: INFO
    app.run("set-printer", "--address", sink.address)
    app.start(wait_for=None)
    app.wait_for_port()
    assert request("POST", "/print/receipt", body=receipt(invoiceNumber="LOG-1")).status == 200
    assert request("POST", "/print/cash-drawer").status == 200
    assert app.run("set-printer", "--address", "127.0.0.1:1").returncode == 0
    assert request("POST", "/print/cash-drawer").status == 500
    assert app.run("sync").returncode == 1
    assert app.stop() == 0
    text = log_file(app).read_text()
    for line in ["INFO korvel_pos: Korvel POS Desktop started",
                 "INFO korvel_pos::http_server::routes: Print receipt: LOG-1 (sale)",
                 "INFO korvel_pos::printer::thermal: Sent ",
                 "INFO korvel_pos::http_server::routes: Cash drawer opened",
                 "INFO korvel_pos: Setting changed: printer network 127.0.0.1:1 at 80 mm",
                 "INFO korvel_pos: Setting changed: printer (applied from the command line)",
                 "INFO korvel_pos::http_server::routes: Cash drawer failed: ",
                 "ERROR korvel_pos::database::sync: Sync failed: Not paired yet",
                 "INFO korvel_pos: Korvel POS Desktop stopped"]:
        assert line in text, line
    # Standard error keeps its filter: errors only.
    assert " INFO " not in app.log()


def test_the_log_file_rotates(korvel):
    app = korvel(env_extra={"KORVEL_TEST_LOG_FILE_SIZE": "2000"})
    app.start(wait_for="Print server listening")
    for i in range(120):
        request("POST", "/print/receipt", body=receipt(invoiceNumber=f"R-{i:03}"))
    assert app.stop() == 0
    folder = log_file(app).parent
    names = sorted(p.name for p in folder.iterdir())
    assert names == ["korvel-pos.1.log", "korvel-pos.2.log", "korvel-pos.3.log", "korvel-pos.4.log",
                     "korvel-pos.log"], names
    assert all((folder / name).stat().st_size <= 2000 for name in names)
    # The newest lines are in the current file, the ones before in .1.
    assert "Korvel POS Desktop stopped" in (folder / "korvel-pos.log").read_text()
    assert "R-119" in (folder / "korvel-pos.log").read_text() + (folder / "korvel-pos.1.log").read_text()


def test_the_support_file_holds_no_secret(korvel, printer, tmp_path):
    sink = printer()
    token = "tok-very-secret-4711"
    app = korvel()
    app.run("set-printer", "--address", sink.address)
    assert app.run("pair", "--shop-id", "shop-42", stdin=token + "\n").returncode == 0
    app.run("set-pos-url", "https://pos.shop.example")
    app.start(wait_for="Print server listening")
    for i in range(60):
        assert request("POST", "/print/receipt", body=receipt(invoiceNumber=f"J-{i:02}")).status == 200
    # Even a token that reached a log line by some other road is taken out.
    with open(log_file(app), "a") as log:
        log.write(f"2027-01-01T00:00:00.000Z INFO korvel_pos: stray {token}\n")
    out = tmp_path / "support.zip"
    result = app.run("support-file", "--out", str(out))
    assert result.returncode == 0, result.stderr
    assert token.encode() not in out.read_bytes()
    archive = zipfile.ZipFile(out)
    names = archive.namelist()
    assert names[:3] == ["version.txt", "settings.txt", "jobs.txt"] and "logs/korvel-pos.log" in names
    assert archive.read("version.txt") == b"korvel-pos 0.1.0\n"
    settings = archive.read("settings.txt").decode()
    assert "paired = yes" in settings and "shop_id = shop-42" in settings
    assert "pos_url = https://pos.shop.example (saved)" in settings
    assert f"printer.address = {sink.address}" in settings
    jobs = archive.read("jobs.txt").decode().splitlines()
    asked = [line for line in jobs if "Print receipt: " in line]
    assert len(jobs) == 50 and asked[-1].endswith("Print receipt: J-59 (sale)")
    assert "Sent " in jobs[-1]
    assert "[token removed]" in archive.read("logs/korvel-pos.log").decode()
    assert app.stop() == 0


def test_a_support_file_that_cannot_be_written_says_so(korvel, tmp_path):
    result = korvel().run("support-file", "--out", str(tmp_path / "missing" / "s.zip"))
    assert result.returncode == 1 and result.stderr.splitlines()[-1].startswith("Support file not written: ")
    assert korvel().run("support-file").returncode == 2


@posix_only("a pseudo-terminal")
def test_pair_prompts_without_echo(korvel, home):
    app = korvel()
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(BIN, [BIN, "pair", "--shop-id", "shop-tty"], app.env)
    seen = b""

    def read_until(text, timeout=10):
        nonlocal seen
        deadline = time.monotonic() + timeout
        while text not in seen and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    seen += os.read(fd, 1024)
                except OSError:
                    break
        return text in seen

    assert read_until(b"Cloud access token: "), seen
    os.write(fd, b"typed-secret\n")
    assert read_until(b"Paired successfully"), seen
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    assert os.waitstatus_to_exitcode(status) == 0
    assert b"typed-secret" not in seen
    assert app.sql("SELECT value FROM sync_meta WHERE key = 'shop_id'").strip() == "shop-tty"


def test_pair_reads_a_pipe_as_before(korvel):
    app = korvel()
    result = app.run("pair", "--shop-id", "s", stdin="piped\n")
    assert (result.returncode, result.stdout) == (0, "Paired successfully\n")
    assert "Cloud access token" not in result.stderr
