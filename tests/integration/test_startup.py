"""Start-up, the local store and the one-shot commands, with the real binary."""
import signal
import time

import pytest

from conftest import WINDOWS

SCHEMA = {
    "products": [
        ("id", "TEXT", 0, None, 1), ("org_id", "TEXT", 1, None, 0), ("name", "TEXT", 1, None, 0),
        ("brand_name", "TEXT", 0, None, 0), ("model_name", "TEXT", 0, None, 0),
        ("item_type_slug", "TEXT", 0, None, 0), ("stock_mode", "TEXT", 1, None, 0),
        ("catalog_image_url", "TEXT", 0, None, 0), ("updated_at", "TEXT", 1, None, 0)],
    "stock_entries": [
        ("id", "TEXT", 0, None, 1), ("org_id", "TEXT", 1, None, 0), ("product_id", "TEXT", 1, None, 0),
        ("shop_id", "TEXT", 1, None, 0), ("warehouse_id", "TEXT", 0, None, 0), ("unique_key", "TEXT", 0, None, 0),
        ("quantity", "INTEGER", 0, None, 0), ("remaining_quantity", "INTEGER", 0, None, 0),
        ("buy_price", "REAL", 0, None, 0), ("sell_price", "REAL", 0, None, 0), ("max_discount", "REAL", 0, None, 0),
        ("currency_code", "TEXT", 0, None, 0), ("condition_grade", "TEXT", 0, None, 0),
        ("status", "TEXT", 1, "'available'", 0), ("source", "TEXT", 0, None, 0), ("updated_at", "TEXT", 1, None, 0)],
    "invoices": [
        ("id", "TEXT", 0, None, 1), ("org_id", "TEXT", 1, None, 0), ("shop_id", "TEXT", 1, None, 0),
        ("invoice_number", "TEXT", 1, None, 0), ("invoice_type", "TEXT", 1, None, 0),
        ("customer_name", "TEXT", 0, None, 0), ("customer_phone", "TEXT", 0, None, 0),
        ("subtotal", "REAL", 0, None, 0), ("discount_total", "REAL", 0, None, 0), ("net_amount", "REAL", 0, None, 0),
        ("buy_amount", "REAL", 0, None, 0), ("balance_direction", "TEXT", 0, None, 0),
        ("balance_amount", "REAL", 0, None, 0), ("status", "TEXT", 1, "'active'", 0),
        ("created_by", "TEXT", 0, None, 0), ("created_at", "TEXT", 1, None, 0), ("synced", "INTEGER", 1, "0", 0)],
    "invoice_lines": [
        ("id", "TEXT", 0, None, 1), ("invoice_id", "TEXT", 1, None, 0), ("stock_entry_id", "TEXT", 0, None, 0),
        ("side", "TEXT", 1, None, 0), ("price", "REAL", 1, None, 0), ("discount", "REAL", 0, "0", 0),
        ("net_price", "REAL", 1, None, 0), ("condition_grade", "TEXT", 0, None, 0)],
    "sync_meta": [("key", "TEXT", 0, None, 1), ("value", "TEXT", 1, None, 0)],
    "printer_config": [
        ("id", "INTEGER", 0, "1", 1), ("connection_type", "TEXT", 1, "'network'", 0),
        ("printer_address", "TEXT", 0, None, 0), ("paper_width", "INTEGER", 1, "80", 0)],
    "settings": [("key", "TEXT", 0, None, 1), ("value", "TEXT", 1, None, 0)],
    "print_jobs": [
        ("id", "INTEGER", 0, None, 1), ("time", "TEXT", 1, None, 0), ("kind", "TEXT", 1, None, 0),
        ("invoice_number", "TEXT", 0, None, 0), ("copy", "INTEGER", 0, None, 0), ("bytes", "INTEGER", 1, None, 0),
        ("acknowledged", "INTEGER", 1, None, 0), ("ok", "INTEGER", 1, None, 0), ("message", "TEXT", 1, None, 0)],
}
SCHEMA_VERSION = "2"

# The schema of the first builds: the six tables, no schema version.
FIRST_SCHEMA = [table for table in SCHEMA if table not in ("settings", "print_jobs")]
# Version 1 added the settings table.
VERSION_1_SCHEMA = [table for table in SCHEMA if table != "print_jobs"]


def write_first_build_database(app, rows=""):
    """The file the first builds wrote: their schema (user_version 0) and the given rows' SQL."""
    app.db_path.parent.mkdir(parents=True, exist_ok=True)
    first = ";".join(f"CREATE TABLE {table} ({', '.join(f'{c[0]} {c[1]}' for c in SCHEMA[table])})"
                     for table in FIRST_SCHEMA)
    app.sql(first + ";" + rows)


def table_info(app, table):
    rows = app.sql(f"SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{table}')")
    out = []
    for line in rows.splitlines():
        name, type_, notnull, default, pk = line.split("|")
        out.append((name, type_, int(notnull), default or None, int(pk)))
    return out


@pytest.mark.parametrize("sig", [
    pytest.param(signal.SIGTERM, marks=pytest.mark.posix_only("SIGTERM: Wine ends a Windows program at once")),
    signal.SIGINT])
def test_fresh_start_creates_the_store_and_stops_cleanly(korvel, sig):
    app = korvel().start()
    log = app.log()
    assert f"INFO korvel_pos::database: SQLite database at: {app.logged_db_path}" in log
    assert "INFO korvel_pos: SQLite database initialized" in log
    assert "Loaded saved pairing" not in log
    assert log.index("SQLite database at") < log.index("SQLite database initialized") < log.index(
        "Korvel POS Desktop started")
    tables = app.sql("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid").split()
    assert tables == list(SCHEMA)
    for table, columns in SCHEMA.items():
        assert table_info(app, table) == columns, table
    assert app.sql("PRAGMA journal_mode").strip() == "wal"
    assert app.sql("PRAGMA user_version").strip() == SCHEMA_VERSION
    assert app.sql("SELECT count(*) FROM sync_meta").strip() == "0"
    assert app.stop(sig) == 0


@pytest.mark.posix_only("DISPLAY and WAYLAND_DISPLAY: a Windows session always has its desktop")
def test_without_a_display_it_runs_headless_and_says_so(korvel):
    app = korvel(args=()).start()
    assert "INFO korvel_pos: No display found: running headless" in app.log()
    assert app.stop() == 0


@pytest.mark.posix_only("DISPLAY and WAYLAND_DISPLAY: a Windows session always has its desktop")
def test_a_display_that_cannot_be_opened_still_gives_the_print_bridge(korvel):
    app = korvel(args=(), env_extra={"DISPLAY": ":93", "WAYLAND_DISPLAY": ""}).start()
    app.wait_for_port()
    log = app.log()
    assert "INFO korvel_pos: No display found: running headless" in log
    assert "ERROR korvel_pos: Cannot start the desktop shell: " in log
    assert app.stop() == 0


def test_errors_only_by_default(korvel):
    app = korvel(env_extra={"KORVEL_LOG": ""}).start(wait_for=None)
    # Nothing is logged to wait for: the listening port says start-up is over (a fixed
    # pause lost the race to a slow, loaded machine).
    app.wait_for_port()
    assert app.stop() == 0
    assert app.log() == ""


def test_settings_survive_a_restart_and_the_token_is_not_stored_plainly(korvel):
    app = korvel()
    saved = app.run("set-printer", "--address", "10.0.0.7", "--paper-width", "58")
    assert (saved.returncode, saved.stdout) == (0, "Printer config saved\n"), saved.stderr
    paired = app.run("pair", "--shop-id", "shop-42", stdin="very-secret-token\n")
    assert (paired.returncode, paired.stdout) == (0, "Paired successfully\n"), paired.stderr
    assert "very-secret-token" not in paired.stderr

    assert app.sql("SELECT connection_type, printer_address, paper_width FROM printer_config").strip() == \
        "network|10.0.0.7|58"
    stored = app.sql("SELECT value FROM sync_meta WHERE key = 'auth_token'").strip()
    assert stored and "very-secret-token" not in stored
    assert app.sql("SELECT value FROM sync_meta WHERE key = 'shop_id'").strip() == "shop-42"

    app.start()
    assert "INFO korvel_pos: Loaded saved pairing" in app.log()
    assert "very-secret-token" not in app.log()
    assert app.stop() == 0


def test_a_database_of_the_first_builds_opens_with_its_rows(korvel, home):
    app = korvel()
    # The first builds' file: their schema, their rows, user_version 0.
    app.db_path.parent.mkdir(parents=True, exist_ok=True)
    first = ";".join(f"CREATE TABLE {table} ({', '.join(f'{c[0]} {c[1]}' for c in SCHEMA[table])})"
                     for table in FIRST_SCHEMA)
    app.sql(first + ";INSERT INTO printer_config VALUES (1, 'network', '10.0.0.9:9100', 58);"
            "INSERT INTO sync_meta VALUES ('auth_token', 'plain-text-token'), ('shop_id', 's1');")
    app.start()
    assert "Loaded saved pairing" in app.log()
    assert app.stop() == 0
    assert app.sql("PRAGMA user_version").strip() == SCHEMA_VERSION
    assert app.sql("SELECT * FROM printer_config").strip() == "1|network|10.0.0.9:9100|58"
    assert app.sql("SELECT count(*) FROM settings").strip() == "0"


def test_a_database_of_version_1_opens_with_its_rows_and_gains_the_job_log(korvel, home):
    app = korvel()
    app.db_path.parent.mkdir(parents=True, exist_ok=True)
    tables = ";".join(f"CREATE TABLE {table} ({', '.join(f'{c[0]} {c[1]}' for c in SCHEMA[table])})"
                      for table in VERSION_1_SCHEMA)
    app.sql(tables + ";INSERT INTO printer_config VALUES (1, 'network', '10.0.0.9:9100', 58);"
            "INSERT INTO settings VALUES ('printer.status_query', 'on'), ('printer.encoding', 'CP858');"
            "INSERT INTO sync_meta VALUES ('last_sync_at', '2026-12-01T10:00:00.000+00:00');"
            "PRAGMA user_version = 1;")
    app.start()
    assert app.stop() == 0
    assert app.sql("PRAGMA user_version").strip() == SCHEMA_VERSION
    assert app.sql("SELECT * FROM printer_config").strip() == "1|network|10.0.0.9:9100|58"
    assert app.sql("SELECT key, value FROM settings ORDER BY key").split() == [
        "printer.encoding|CP858", "printer.status_query|on"]
    assert app.sql("SELECT value FROM sync_meta").strip() == "2026-12-01T10:00:00.000+00:00"
    assert table_info(app, "print_jobs") == SCHEMA["print_jobs"]
    assert app.sql("SELECT count(*) FROM print_jobs").strip() == "0"


def test_printer_settings_change_alone_and_beside_the_address(korvel):
    app = korvel()
    app.run("set-printer", "--address", "10.0.0.7", "--paper-width", "58")
    alone = app.run("set-printer", "--status-query", "on", "--encoding", "UTF-8")
    assert (alone.returncode, alone.stdout) == (0, "Printer settings saved\n"), alone.stderr
    # The configuration saved before is left as it was.
    assert app.sql("SELECT printer_address, paper_width FROM printer_config").strip() == "10.0.0.7|58"
    assert app.sql("SELECT key, value FROM settings ORDER BY key").split() == [
        "printer.code_page_number|", "printer.encoding|utf-8", "printer.status_query|on"]

    both = app.run("set-printer", "--address", "10.0.0.8", "--status-query", "off")
    assert (both.returncode, both.stdout) == (0, "Printer config saved\n"), both.stderr
    assert app.sql("SELECT printer_address, paper_width FROM printer_config").strip() == "10.0.0.8|80"
    assert app.sql("SELECT value FROM settings WHERE key = 'printer.status_query'").strip() == "off"
    assert app.sql("SELECT value FROM settings WHERE key = 'printer.encoding'").strip() == "utf-8"

    refused = app.run("set-printer", "--encoding", "klingon")
    assert refused.returncode == 2 and "Unknown encoding 'klingon'" in refused.stderr and "utf-8" in refused.stderr
    assert app.sql("SELECT value FROM settings WHERE key = 'printer.encoding'").strip() == "utf-8"


@pytest.mark.parametrize("rows, paired", [
    ("INSERT INTO sync_meta VALUES ('auth_token', 'plain-text-token'), ('shop_id', 's1');", True),
    ("INSERT INTO sync_meta VALUES ('auth_token', 'plain-text-token');", False),
])
def test_stored_pairing_rows(korvel, rows, paired):
    app = korvel().start()
    app.stop()
    app.sql(rows)
    app.start()
    assert ("Loaded saved pairing" in app.log()) == paired
    assert app.stop() == 0


@pytest.mark.posix_only("the data folder from XDG_DATA_HOME (Windows: the profile's roaming AppData)")
def test_a_database_folder_that_cannot_be_created(korvel, home):
    blocker = home / "not-a-folder"
    blocker.write_text("a file where the data folder should be")
    app = korvel(env_extra={"XDG_DATA_HOME": str(blocker)}).start()
    log = app.log()
    assert "ERROR korvel_pos: Failed to initialize database: " in log
    assert "SQLite database initialized" not in log
    # A settings change from the command line would be lost: it fails instead.
    result = app.run("set-printer", "--address", "10.0.0.7")
    assert result.returncode == 1 and "Failed to initialize database: " in result.stderr
    assert app.stop() == 0


@pytest.mark.parametrize("args, code, out", [
    (["--version"], 0, "korvel-pos 0.1.0\n"),
    (["--help"], 0, None),
    (["--frobnicate"], 2, None),
    (["set-printer"], 2, None),
    (["set-printer", "--address"], 2, None),
    (["set-printer", "--address", "p", "--paper-width", "-1"], 2, None),
    (["set-printer", "--address", "p", "--paper-width", "4294967296"], 2, None),
    (["set-printer", "--address", "p", "--bogus", "1"], 2, None),
    (["set-printer", "--paper-width", "58", "--status-query", "on"], 2, None),
    (["set-printer", "--status-query", "yes"], 2, None),
    (["set-printer", "--encoding", "cp437", "--code-page-number", "256"], 2, None),
    (["pair"], 2, None),
    (["pair", "--token", "x", "--shop-id", "s"], 2, None),
    (["set-autostart"], 2, None),
    (["set-autostart", "yes"], 2, None),
    (["set-autostart", "on", "off"], 2, None),
])
def test_command_line(korvel, args, code, out):
    result = korvel().run(*args, stdin="")
    assert result.returncode == code, result.stderr
    if out is not None:
        assert result.stdout == out
    if code == 2:
        assert result.stderr.startswith("korvel-pos: ") and result.stdout == ""
    if args == ["--help"]:
        assert "Usage:" in result.stdout and "set-printer" in result.stdout


def test_set_autostart_is_the_status_windows_switch(korvel, home):
    app = korvel()
    entry = home / "config" / "autostart" / "korvel-pos.desktop"
    for _ in range(2):
        on = app.run("set-autostart", "on")
        assert (on.returncode, on.stdout) == (0, "Auto-start enabled\n"), on.stderr
    if not WINDOWS:
        assert entry.is_file() and "Exec=" in entry.read_text()
    off = app.run("set-autostart", "off")
    assert (off.returncode, off.stdout) == (0, "Auto-start disabled\n"), off.stderr
    assert "INFO korvel_pos::autostart: Auto-start disabled" in off.stderr
    if not WINDOWS:
        assert not entry.exists()
