"""The receipt preview: POST /print/preview and `korvel-pos preview`, read back as pixels."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import WINDOWS
from http_client import read_png, request

JSON = {"Content-Type": "application/json"}


def receipt(**overrides):
    body = {
        "invoiceNumber": "INV-7", "shopName": "Corner Shop", "staffName": "Ana",
        "createdAt": "2026-12-15T10:00:00Z", "customerName": "Jörg Müller", "lines": [
            {"name": "Phone", "uniqueKey": "SN1", "sellPrice": 1000, "discount": 50, "netPrice": 950}],
        "totalNet": 950, "invoiceType": "sale", "thermalStyle": "detailed",
        "copies": 2, "copyLabels": ["CUSTOMER COPY", "SHOP COPY"],
    }
    body.update(overrides)
    return body


def read_bitmap_png(data: bytes):
    """(width, height, dpi, rows of 0/1 with 1 printed) of a 1-bit greyscale PNG."""
    width, height, depth, dpi, rows = read_png(data)
    assert depth == 1
    return width, height, dpi, [[0 if r[x // 8] & (0x80 >> (x % 8)) else 1 for x in range(width)] for r in rows]


@pytest.fixture
def preview_server(korvel, printer):
    """A program with a printer configured: a preview must reach it never."""
    def make(*settings):
        sink = printer()
        app = korvel()
        saved = app.run("set-printer", "--address", sink.address, *settings)
        assert saved.returncode == 0, saved.stderr
        app.start(wait_for="Print server listening")
        return app, sink
    return make


@pytest.mark.parametrize("settings, width", [((), 576), (("--paper-width", "58"), 384)])
def test_preview_is_a_png_of_the_paper_and_prints_nothing(preview_server, settings, width):
    app, sink = preview_server(*settings)
    reply = request("POST", "/print/preview", body=receipt(), headers={"Origin": "http://localhost:3000"})
    assert reply.status == 200, reply.body[:200]
    assert reply.headers["content-type"] == "image/png"
    assert reply.headers["access-control-allow-origin"] == "http://localhost:3000"
    w, h, dpi, rows = read_bitmap_png(reply.body)
    assert (w, dpi) == (width, 203)
    assert 600 < h < 2000
    # Something printed near the top (the shop name), and a dashed cut line near the end.
    assert any(rows[10])
    assert any(sum(r) == width // 2 for r in rows[-30:])
    # The other copy carries its own label: the pictures differ.
    second = request("POST", "/print/preview?copy=2", body=receipt())
    assert second.status == 200 and second.body != reply.body
    # Nothing reached the printer and nothing was queued.
    assert sink.accepted == 0
    assert request("GET", "/print/printer").json()["queueLength"] == 0
    assert "Print receipt" not in app.log()


@pytest.mark.parametrize("query", ["?copy=3", "?copy=0", "?copy=x", "?copy=", "?copy=1x"])
def test_a_copy_the_receipt_does_not_have_is_refused(preview_server, query):
    preview_server()
    reply = request("POST", "/print/preview" + query, body=receipt())
    assert reply.status == 400
    assert reply.text == "copy must be a whole number from 1 to 2, the receipt's number of copies"


@pytest.mark.parametrize("body, headers, status", [
    (b"{}", {}, 415),
    (b"{not json", JSON, 400),
    (json.dumps({"invoiceNumber": "A"}).encode(), JSON, 422),
])
def test_the_receipt_route_refusals(preview_server, body, headers, status):
    preview_server()
    reply = request("POST", "/print/preview", body=body, headers=headers)
    assert reply.status == status
    same = request("POST", "/print/receipt", body=body, headers=headers)
    assert (reply.status, reply.text) == (same.status, same.text)


def test_cross_origin_refusal(preview_server):
    preview_server()
    assert request("POST", "/print/preview", body=receipt(), headers={"Origin": "http://evil.example"}).status == 403
    pre = request("OPTIONS", "/print/preview", headers={"Origin": "http://localhost:3000",
                                                         "Access-Control-Request-Method": "POST"})
    assert pre.status == 200
    assert request("GET", "/print/preview").status == 405


def test_a_receipt_taller_than_the_bound_is_refused_with_413(preview_server):
    preview_server()
    lines = [{"name": f"Item {i}", "sellPrice": 1, "discount": 0, "netPrice": 1} for i in range(800)]
    reply = request("POST", "/print/preview", body=receipt(lines=lines, thermalStyle="compact"))
    assert reply.status == 413
    assert reply.text == "Receipt image too tall: more than 20000 rows of dots"
    # The server goes on.
    assert request("POST", "/print/preview", body=receipt()).status == 200


def test_the_receipt_settings_shape_the_preview(preview_server, tmp_path):
    """The preview lays the receipt out as it will print: the receipt settings' columns set the
    paper's dots (12 a column) and their header lines are drawn, by the route and the command alike."""
    app, sink = preview_server()
    plain = request("POST", "/print/preview", body=receipt()).body
    saved = app.run("set-receipt", "--columns", "42", "--header", "12 Main Street", "--decimals", "2")
    assert saved.returncode == 0, saved.stderr
    shaped = request("POST", "/print/preview", body=receipt()).body
    width, height, _, _ = read_bitmap_png(shaped)
    assert width == 42 * 12
    assert height > read_bitmap_png(plain)[1]  # the header line
    payload = tmp_path / "receipt.json"
    payload.write_text(json.dumps(receipt()))
    out = tmp_path / "receipt.png"
    done = app.run("preview", "--payload", str(payload), "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == shaped
    assert sink.accepted == 0


def test_the_command_draws_what_the_route_draws(preview_server, tmp_path):
    app, _ = preview_server("--encoding", "CP858")
    from_route = request("POST", "/print/preview", body=receipt()).body
    payload = tmp_path / "receipt.json"
    payload.write_text(json.dumps(receipt()))
    out = tmp_path / "receipt.png"
    done = app.run("preview", "--payload", str(payload), "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"Preview written to {out} (576 x ")
    assert out.read_bytes() == from_route
    # From standard input, at another width.
    done = app.run("preview", "--payload", "-", "--width", "58", "--out", str(out), stdin=json.dumps(receipt()))
    assert done.returncode == 0, done.stderr
    assert read_bitmap_png(out.read_bytes())[0] == 384


def test_the_command_draws_raw_bytes_and_names_what_it_skipped(korvel, home, tmp_path):
    app = korvel()
    raw = tmp_path / "job.bin"
    # ESC @, a QR code command the renderer does not draw, a line, a cut.
    raw.write_bytes(b"\x1b@\x1d(k\x03\x001C\x05Hello\n\x1dV\x01")
    out = tmp_path / "job.png"
    done = app.run("preview", "--bytes", str(raw), "--width", "80", "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert "note: byte 2: GS ( k skipped (not drawn)" in done.stderr
    w, h, dpi, rows = read_bitmap_png(out.read_bytes())
    assert (w, dpi) == (576, 203)
    assert any(any(r) for r in rows[:30])


@pytest.mark.parametrize("args, code, text", [
    ((), 2, "preview needs either --payload or --bytes"),
    (("--payload", "-", "--bytes", "x", "--out", "o.png"), 2, "preview needs either --payload or --bytes"),
    (("--payload", "-"), 2, "preview needs --out FILE.png"),
    (("--payload", "-", "--width", "wide", "--out", "o.png"), 2, "--width must be"),
    (("--bytes", "/nonexistent/job.bin", "--out", "o.png"), 1, "Bytes not read: cannot open /nonexistent/job.bin"),
    (("--payload", "-", "--out", "o.png"), 1, "Receipt not read: "),
])
def test_the_command_refusals(korvel, args, code, text):
    done = korvel().run("preview", *args, stdin="{}")
    assert done.returncode == code
    assert text in done.stderr


# Hand-made streams beside the layouts': a code page's upper half, a raster, the drawer and the cut.
RAW_STREAMS = {
    "cp866": b"\x1b@\x1bt\x11" + bytes(range(0x80, 0x100)) + b"\n\x1dV\x01",
    "cp1253": b"\x1b@\x1bt\x2f" + bytes(range(0xc0, 0x100)) + b"\n",
    "raster": b"\x1b@\x1ba\x01\x1dv0\x03\x02\x00\x04\x00" + b"\xf0\x0f\x55\xaa\x81\x18\xff\x00",
    "modes": b"\x1b@\x1b!\x38Wide bold\n\x1b-\x01under\x1b-\x00\n\x1d!\x11big\n\x1bp\x00\x19\xfa",
}


@pytest.mark.skipif(not WINDOWS, reason="compares the Windows program under Wine with the Linux one")
def test_linux_and_windows_draw_the_same_png(korvel, tmp_path):
    linux = os.environ.get("KORVEL_LINUX_BIN", "")
    if not Path(linux).is_file():
        pytest.skip(f"the Linux build's korvel-pos is not at {linux!r} (KORVEL_LINUX_BIN)")
    app = korvel()
    env = {**app.env, "XDG_DATA_HOME": str(tmp_path / "linux-data"), "XDG_CONFIG_HOME": str(tmp_path / "linux-cfg")}
    inputs = []
    for style in ("detailed", "compact"):
        for kind in ("sale", "trade_in"):
            path = tmp_path / f"{kind}-{style}.json"
            path.write_text(json.dumps(receipt(invoiceType=kind, thermalStyle=style, shopName="Κόρβελ Магазин")))
            inputs += [("--payload", path, width) for width in ("58", "80")]
    for name, data in RAW_STREAMS.items():
        path = tmp_path / f"{name}.bin"
        path.write_bytes(data)
        inputs.append(("--bytes", path, "80"))
    for kind, path, width in inputs:
        out_windows, out_linux = tmp_path / "windows.png", tmp_path / "linux.png"
        done = app.run("preview", kind, str(path), "--width", width, "--out", str(out_windows))
        assert done.returncode == 0, done.stderr
        done = subprocess.run([linux, "preview", kind, str(path), "--width", width, "--out", str(out_linux)],
                              env=env, capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        assert out_windows.read_bytes() == out_linux.read_bytes(), f"{path.name} at {width} mm"
