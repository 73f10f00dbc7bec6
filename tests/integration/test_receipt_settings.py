"""Receipt settings from the command line to the printer's bytes, with the real binary
and a fake network printer. The logo is a PNG written here, so the expected dots come
from the image itself, not from the program's conversion."""
import struct
import zlib

from conftest import WINDOWS
from http_client import request
from test_shop_setup import log_file
from test_startup import write_first_build_database

OPENING = b"\x1ba\x01\x1bE\x01\x1b!\x18"
FEED_AND_CUT = b"\x1bd\x03\x1dV\x01"


def png(width, height, grey_of):
    """An 8-bit grey PNG whose pixel (x, y) is grey_of(x, y)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(grey_of(x, y) for x in range(width)) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def native(path):
    """The file's name as the program sees it: under Wine the host's files are on drive Z:."""
    return "Z:" + str(path).replace("/", "\\") if WINDOWS else str(path)


def receipt(**overrides):
    body = {
        "invoiceNumber": "INV-1", "shopName": "Corner Shop", "staffName": "Ana",
        "createdAt": "2026-12-15T10:00:00Z", "lines": [
            {"name": "Phone", "sellPrice": 1249.95, "discount": 0.5, "netPrice": 1249.45}],
        "totalNet": 1249.45, "invoiceType": "sale",
    }
    body.update(overrides)
    return body


def print_one(app, sink, body):
    app.start(wait_for="Print server listening")
    try:
        reply = request("POST", "/print/receipt", body=body)
        assert reply.status == 200, reply.body
        [job] = sink.wait_jobs(1)
        return job
    finally:
        assert app.stop() == 0


def row(label: bytes, value: bytes, width) -> bytes:
    return label + b" " * max(0, width - len(label) - len(value)) + value + b"\n"


def test_settings_reach_the_receipt(korvel, printer, home):
    sink = printer()
    app = korvel()
    assert app.run("set-printer", "--address", sink.address).returncode == 0
    # Black left half, white right half: 72 bytes a row, 36 black.
    logo = home / "logo.png"
    logo.write_bytes(png(576, 200, lambda x, y: 0 if x < 288 else 255))
    saved = app.run("set-receipt", "--decimals", "2", "--thousands", "comma", "--currency", "$", "--columns", "42",
                    "--header", "12 Main St", "--header", "VAT 123", "--footer", "See you soon",
                    "--logo", native(logo), "--logo-dither", "threshold")
    assert (saved.returncode, saved.stdout) == (0, "Receipt settings saved\n"), saved.stderr

    job = print_one(app, sink, receipt())
    dots = (b"\xff" * 36 + b"\x00" * 36)
    raster = (b"\x1dv0\x00\x48\x00\x80\x00" + dots * 128 + b"\x1dv0\x00\x48\x00\x48\x00" + dots * 72)
    assert job.startswith(b"\x1b@\x1ba\x01" + raster + b"\x1bE\x01\x1b!\x18Corner Shop\n"
                          b"\x1b!\x08\x1bE\x0012 Main St\nVAT 123\n\x1bE\x01\x1bE\x00\n"), job[:64]
    assert b"\n" + b"-" * 42 + b"\n" in job and b"-" * 43 not in job
    assert b"Phone\n\x1bE\x00" + row(b"  Price: $1,249.95", b"Disc: -$0.50", 42) in job
    assert b"\x1bE\x01" + row(b"TOTAL:", b"$1,249.45", 42) in job
    assert job.endswith(b"Thank you!\nSee you soon\n" + FEED_AND_CUT)


def test_an_option_left_out_keeps_its_value(korvel, home):
    app = korvel()

    def stored(key):
        return app.sql(f"SELECT value FROM settings WHERE key = 'receipt.{key}'").strip()

    assert app.run("set-receipt", "--decimals", "2", "--header", "A", "--header", "B").returncode == 0
    assert app.run("set-receipt", "--currency", " kr", "--currency-position", "after").returncode == 0
    assert (stored("decimals"), stored("currency"), stored("currency_position")) == ("2", "kr", "after")
    assert app.sql("SELECT value FROM settings WHERE key = 'receipt.currency'") == " kr\n"
    assert stored("header") == "A\nB"
    assert app.run("set-receipt", "--header", "").returncode == 0
    assert stored("header") == "" and stored("decimals") == "2"

    logo = home / "logo.png"
    logo.write_bytes(png(16, 4, lambda x, y: 0))
    assert app.run("set-receipt", "--logo", native(logo)).returncode == 0
    assert stored("logo").startswith("2 4 ")
    # A new width is made from the stored image.
    assert app.run("set-receipt", "--logo-width", "8").returncode == 0
    assert stored("logo") == "1 2 //8="
    assert app.run("set-receipt", "--logo", "none").returncode == 0
    assert stored("logo") == "" and stored("logo_image") == ""


def test_bad_values_are_refused_and_change_nothing(korvel, home):
    app = korvel()
    assert app.run("set-receipt", "--decimals", "1").returncode == 0
    for args in (["--decimals", "4"], ["--columns", "20"], ["--wrap", "yes"], ["--thousands", "tab"],
                 ["--decimals", "2", "--decimal-mark", ";"], ["--colour", "red"], []):
        done = app.run("set-receipt", *args)
        assert done.returncode == 2, (args, done.stderr)
        assert done.stderr.startswith("korvel-pos: "), done.stderr
    not_image = home / "notes.txt"
    not_image.write_text("not an image")
    done = app.run("set-receipt", "--logo", native(not_image))
    assert (done.returncode, done.stderr.splitlines()[-1]) == (1, "Logo not set: the file is not a PNG or JPEG image")
    done = app.run("set-receipt", "--thousands", "comma", "--decimal-mark", ",")
    assert (done.returncode, done.stderr.splitlines()[-1]) == (
        1, "Receipt settings not saved: the thousands separator cannot be the decimal mark")
    assert app.sql("SELECT value FROM settings WHERE key = 'receipt.decimals'").strip() == "1"
    assert app.sql("SELECT count(*) FROM settings WHERE key = 'receipt.logo'").strip() in ("0", "1")


def test_a_database_of_an_older_build_prints_as_before_with_bold(korvel, printer):
    sink = printer()
    app = korvel()
    write_first_build_database(app, f"INSERT INTO printer_config VALUES (1, 'network', '{sink.address}', 58);")
    job = print_one(app, sink, receipt(lines=[{"name": "Phone", "sellPrice": 1000, "discount": 0,
                                              "netPrice": 1000}], totalNet=1000))
    thin = b"-" * 32 + b"\n"
    assert job == (b"\x1b@" + OPENING + b"Corner Shop\n\x1b!\x08\x1bE\x00\nINV-1\n2026-12-15T10:00:00Z\n\x1ba\x00"
                   + thin + b"\x1bE\x01Phone\n\x1bE\x00" + row(b"  Price:", b"1000", 32) + thin
                   + b"\x1bE\x01" + row(b"TOTAL:", b"1000", 32) + b"\x1bE\x00" + thin
                   + b"Staff: Ana\n\n\x1ba\x01Thank you!\n" + FEED_AND_CUT)
    assert app.sql("SELECT count(*) FROM settings WHERE key LIKE 'receipt.%'").strip() == "0"


def test_a_logo_sized_by_the_paper_follows_a_new_paper_width(korvel, home):
    app = korvel()
    logo = home / "wide.png"
    logo.write_bytes(png(1000, 100, lambda x, y: 0))
    assert app.run("set-printer", "--address", "127.0.0.1:1", "--paper-width", "80").returncode == 0
    assert app.run("set-receipt", "--logo", native(logo)).returncode == 0

    def logo_size():
        return app.sql("SELECT value FROM settings WHERE key = 'receipt.logo'").split(" ")[:2]

    assert logo_size() == ["72", "58"]
    assert app.run("set-printer", "--address", "127.0.0.1:1", "--paper-width", "58").returncode == 0
    assert logo_size() == ["48", "38"]
    # A width of its own stays.
    assert app.run("set-receipt", "--logo-width", "200").returncode == 0
    assert app.run("set-printer", "--address", "127.0.0.1:1", "--paper-width", "80").returncode == 0
    assert logo_size() == ["25", "20"]


def test_a_change_reaches_the_running_program(korvel, printer, home):
    sink = printer()
    app = korvel()
    assert app.run("set-printer", "--address", sink.address).returncode == 0
    app.start(wait_for="Print server listening")
    try:
        def next_receipt():
            jobs = len(sink.jobs)
            assert request("POST", "/print/receipt", body=receipt()).status == 200
            return sink.wait_jobs(jobs + 1)[-1]

        assert b"\x1bE\x01" + row(b"TOTAL:", b"1249", 48) in next_receipt()
        saved = app.run("set-receipt", "--decimals", "2", "--currency", "$", "--footer", "See you soon")
        assert (saved.returncode, saved.stdout) == (0, "Receipt settings saved and applied\n"), saved.stderr
        app.wait_for_log("Setting changed: receipt (applied from the command line)")
        job = next_receipt()
        assert b"\x1bE\x01" + row(b"TOTAL:", b"$1249.45", 48) in job
        assert job.endswith(b"Thank you!\nSee you soon\n" + FEED_AND_CUT)

        # A logo sized by the paper: the running program prints it refitted after a new paper width.
        logo = home / "wide.png"
        logo.write_bytes(png(1000, 100, lambda x, y: 0))
        assert app.run("set-receipt", "--logo", native(logo)).stdout == "Receipt settings saved and applied\n"
        assert next_receipt().startswith(b"\x1b@\x1ba\x01\x1dv0\x00\x48\x00\x3a\x00" + b"\xff" * 72 * 58 + b"\x1bE\x01")
        moved = app.run("set-printer", "--address", sink.address, "--paper-width", "58")
        assert moved.stdout == "Printer config saved and applied\n", moved.stderr
        assert next_receipt().startswith(b"\x1b@\x1ba\x01\x1dv0\x00\x30\x00\x26\x00" + b"\xff" * 48 * 38 + b"\x1bE\x01")
    finally:
        assert app.stop() == 0
    # With nothing running the change is only saved.
    assert app.run("set-receipt", "--wrap", "on").stdout == "Receipt settings saved\n"
    # One line for each change, by whoever made it; the refitted logo is the printer's change.
    lines = [line.split("korvel_pos: ", 1)[1] for line in log_file(app).read_text().splitlines()
             if "Setting changed: receipt settings" in line]
    assert lines == ["Setting changed: receipt settings (decimals, currency, footer)",
                     "Setting changed: receipt settings (logo)",
                     "Setting changed: receipt settings (wrap)"]
