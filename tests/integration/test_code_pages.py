"""Receipts in code pages, with the real binary and a fake network printer. Every
expected byte comes from Python's codecs (or, for what a page lacks, the plain form
written out here), never from the program's own conversion."""
import pytest

from http_client import request
from test_startup import FIRST_SCHEMA, SCHEMA

# The pages and the ESC t numbers of Epson's character code tables.
PAGES = {
    "CP437": 0, "CP850": 2, "CP852": 18, "CP858": 19, "CP860": 3, "CP863": 4, "CP865": 5, "CP866": 17,
    "CP1250": 45, "CP1251": 46, "CP1252": 16, "CP1253": 47, "CP1254": 48, "CP1257": 51, "ISO-8859-15": 40,
    "CP737": 14, "CP775": 33, "CP855": 34, "CP857": 13, "CP861": 35, "ISO-8859-2": 39, "ISO-8859-7": 15,
}
OPENING = b"\x1ba\x01\x1bE\x01\x1b!\x18"


def receipt(**overrides):
    body = {
        "invoiceNumber": "INV-1", "shopName": "Corner Shop", "staffName": "Ana",
        "createdAt": "2026-12-15T10:00:00Z", "lines": [
            {"name": "Phone", "sellPrice": 1000, "discount": 0, "netPrice": 1000}],
        "totalNet": 1000, "invoiceType": "sale", "thermalStyle": "detailed",
    }
    body.update(overrides)
    return body


@pytest.fixture
def print_in(korvel, printer):
    """Prints one receipt with the printer set to an encoding; answers the printer's bytes."""
    sink = printer()
    app = korvel()

    def run(body, *settings, env=None):
        saved = app.run("set-printer", "--address", sink.address, *settings)
        assert saved.returncode == 0, saved.stderr
        if env:
            app.env.update(env)
        app.start(wait_for="Print server listening")
        try:
            before = len(sink.jobs)
            reply = request("POST", "/print/receipt", body=body)
            assert reply.status == 200, reply.body
            copies = body.get("copies") or 1
            return sink.wait_jobs(before + copies)[before:]
        finally:
            assert app.stop() == 0
    run.app = app
    return run


def row(label: bytes, value: bytes, width=48) -> bytes:
    return label + b" " * max(0, width - len(label) - len(value)) + value + b"\n"


# page: (text, the text in plain form where the page lacks a character, or None when
# Python's codec has every character)
CASES = {
    "CP437": [("Café Müller", None), ("Łódź", "Lódz"), ("€ 5", "EUR 5"), ("Ελλάδα", "???αδα")],
    "CP850": [("Café Müller", None), ("Москва", "??????"), ("€ 5", "EUR 5")],
    "CP852": [("Łódź", None), ("Café Müller", None)],
    "CP858": [("€ 5", None), ("Café Müller", None)],
    "CP866": [("Москва", None), ("Straße – “Œuvre” …", "Strasse - \"OEuvre\" ...")],
    "CP1250": [("Łódź", None), ("€ 5", None)],
    "CP1251": [("Москва", None), ("€ 5", None), ("Łódź", "Lodz")],
    "CP1252": [("Café Müller", None), ("Łódź", "Lódz"), ("Ελλάδα", "??????"), ("Straße – “Œuvre” …", None)],
    "CP1253": [("Ελλάδα", None), ("€ 5", None)],
    "ISO-8859-15": [("€ 5", None), ("Œuvre", None), ("Łódź", "Lódz")],
}


@pytest.mark.parametrize("page", [pytest.param(page, marks=pytest.mark.code_page(page)) for page in CASES])
def test_names_print_in_the_page(print_in, page):
    texts = [text for text, _ in CASES[page]]
    encoded = [(plain if plain is not None else text).encode(page.lower()) for text, plain in CASES[page]]
    lines = [{"name": text, "sellPrice": 5, "discount": 0, "netPrice": 5} for text in texts]
    [job] = print_in(receipt(lines=lines, customerName=texts[0]), "--encoding", page.lower())
    assert job.startswith(b"\x1b@\x1bt" + bytes([PAGES[page]]) + OPENING), job[:16]
    for number, name in enumerate(encoded, 1):
        assert b"\x1bE\x01%d. " % number + name + b"\n" in job, name
    # The row fills the line exactly: one byte, one column.
    assert b"\n" + row(b"Customer:", encoded[0]) in job


@pytest.mark.code_page("CP858")
def test_copies_each_select_the_table_and_the_number_can_be_overridden(print_in):
    jobs = print_in(receipt(copies=2, shopName="Müller"), "--encoding", "CP858", "--code-page-number", "7")
    assert len(jobs) == 2
    for job in jobs:
        assert job.startswith(b"\x1b@\x1bt\x07" + OPENING + "Müller\n".encode("cp858"))
    assert print_in.app.sql("SELECT key, value FROM settings ORDER BY key").split() == [
        "printer.code_page_number|7", "printer.encoding|CP858", "printer.status_query|off"]


def test_the_same_bytes_whatever_the_locale(print_in):
    body = receipt(shopName="Café “Łódź” € Москва İı", customerName="Ελλάδα Straße")
    jobs = [print_in(body, "--encoding", "cp1252", env={"LC_ALL": locale, "LANG": locale})[0]
            for locale in ("C", "C.UTF-8", "POSIX")]
    assert jobs[0] == jobs[1] == jobs[2]
    assert "Café “Lódz” € ?????? Ii\n".encode("cp1252") in jobs[0]


def test_utf8_sends_the_text_as_it_stands(print_in):
    body = receipt(shopName="Café Müller €", customerName="Москва")
    [job] = print_in(body, "--encoding", "UTF-8")
    assert job.startswith(b"\x1b@" + OPENING + "Café Müller €\n".encode())
    assert b"\x1bt" not in job
    # Padded by code points, as before: the row is longer than the line in bytes.
    assert b"\n" + row(b"Customer:", "Москва".encode(), width=48 + 6) in job


def test_a_database_of_an_older_build_prints_as_before(korvel, printer):
    sink = printer()
    app = korvel()
    app.db_path.parent.mkdir(parents=True, exist_ok=True)
    first = ";".join(f"CREATE TABLE {table} ({', '.join(f'{c[0]} {c[1]}' for c in SCHEMA[table])})"
                     for table in FIRST_SCHEMA)
    app.sql(first + f";INSERT INTO printer_config VALUES (1, 'network', '{sink.address}', 58);")
    app.start(wait_for="Print server listening")
    reply = request("POST", "/print/receipt", body=receipt(shopName="Café Müller", thermalStyle=None))
    assert reply.status == 200, reply.body
    [job] = sink.wait_jobs(1)
    assert job.startswith(b"\x1b@" + OPENING + "Café Müller\n".encode())
    assert b"\x1bt" not in job and b"-" * 32 + b"\n" in job
    assert app.stop() == 0
    assert app.sql("SELECT printer_address, paper_width FROM printer_config").strip() == f"{sink.address}|58"


def test_a_stored_name_this_build_does_not_know_prints_utf8(print_in):
    print_in.app.run("set-printer", "--address", "127.0.0.1:1", "--encoding", "CP437")
    print_in.app.sql("UPDATE settings SET value = 'CP999' WHERE key = 'printer.encoding'")
    [job] = print_in(receipt(shopName="Café"))
    assert job.startswith(b"\x1b@" + OPENING + "Café\n".encode())


def test_setting_the_encoding_from_the_command_line(korvel):
    app = korvel()

    def stored():
        return app.sql("SELECT value FROM settings WHERE key IN ('printer.encoding', 'printer.code_page_number')"
                       " ORDER BY key").split("\n")[:2]

    assert app.run("set-printer", "--encoding", "iso-8859-15").stdout == "Printer settings saved\n"
    assert stored() == ["", "ISO-8859-15"]
    assert app.run("set-printer", "--encoding", "cp858", "--code-page-number", "21").returncode == 0
    assert stored() == ["21", "CP858"]
    assert app.run("set-printer", "--code-page-number", "22").returncode == 0
    assert stored() == ["22", "CP858"]
    # A new page without a number goes back to the page's own.
    assert app.run("set-printer", "--encoding", "CP437").returncode == 0
    assert stored() == ["", "CP437"]

    refused = app.run("set-printer", "--encoding", "cp4370")
    assert refused.returncode == 2 and refused.stdout == ""
    assert refused.stderr.startswith("korvel-pos: Unknown encoding 'cp4370': use one of utf-8, CP437, ")
    for name in PAGES:
        assert name in refused.stderr
    assert stored() == ["", "CP437"]
    # Nothing is stored beside a refused name either.
    assert app.run("set-printer", "--address", "10.0.0.1", "--encoding", "x").returncode == 2
    assert app.sql("SELECT count(*) FROM printer_config").strip() == "0"
