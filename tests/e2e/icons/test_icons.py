"""The committed icon set: formats and sizes the shell and the packagers read, a look that
matches the page's logo box, and agreement with what scripts/make-icons draws today.
ImageMagick and file(1) are the independent readers."""
import struct
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
ICONS = ROOT / "icons"
CONVERT = "/usr/bin/convert"  # ImageMagick itself

PNGS = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256, "icon.png": 512}
ICO_SIZES = [16, 24, 32, 48, 64, 256]
ICNS_SIZES = {b"icp4": 16, b"icp5": 32, b"ic11": 32, b"ic12": 64, b"ic07": 128,
              b"ic13": 256, b"ic08": 256, b"ic14": 512, b"ic09": 512}

AMBER, BOLT = (0xF5, 0x9E, 0x0B), (0x45, 0x1A, 0x03)


def rgba(source, frame_sizes):
    """Decoded 8-bit RGBA pixels per frame, as ImageMagick reads them (file path or PNG bytes)."""
    if isinstance(source, bytes):
        out = subprocess.run([CONVERT, "png:-", "-depth", "8", "rgba:-"], input=source,
                             capture_output=True, check=True).stdout
    else:
        out = subprocess.run([CONVERT, str(source), "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    assert len(out) == sum(4 * s * s for s in frame_sizes)
    frames, at = [], 0
    for s in frame_sizes:
        frames.append((s, out[at:at + 4 * s * s]))
        at += 4 * s * s
    return frames


def at(frame, fx, fy):
    size, data = frame
    i = 4 * (int(fy * size) * size + int(fx * size))
    return tuple(data[i:i + 4])


def close(pixel, colour, alpha=255, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, (*colour, alpha)))


def check_look(frame):
    size = frame[0]
    assert at(frame, 0, 0)[3] == 0, f"{size}: corners are cut round"
    assert close(at(frame, 0.5, 0.5), BOLT), f"{size}: the bolt crosses the centre"
    assert close(at(frame, 0.5 / size, 0.5), AMBER, tolerance=24), f"{size}: amber at the left edge"
    # The gradient runs from top-left to bottom-right, darkening.
    top_left, bottom_right = at(frame, 0.2, 0.2), at(frame, 0.8, 0.8)
    assert top_left[3] == bottom_right[3] == 255
    assert top_left[1] > bottom_right[1], f"{size}: amber darkens towards the bottom right"


def icns_chunks(data):
    assert data[:4] == b"icns" and struct.unpack(">I", data[4:8])[0] == len(data)
    chunks, pos = {}, 8
    while pos < len(data):
        kind, length = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
        assert length > 8 and pos + length <= len(data)
        chunks[kind] = data[pos + 8:pos + length]
        pos += length
    return chunks


@pytest.mark.parametrize("name, size", PNGS.items())
def test_png_is_rgba_of_its_size_and_looks_right(name, size):
    data = (ICONS / name).read_bytes()
    width, height, depth, colour_type = struct.unpack(">IIBB", data[16:26])
    assert (width, height, depth, colour_type) == (size, size, 8, 6)  # 8-bit RGBA
    check_look(rgba(ICONS / name, [size])[0])


def test_ico_holds_bitmaps_and_a_png_from_16_to_256():
    info = subprocess.run(["file", "-b", str(ICONS / "icon.ico")], capture_output=True, text=True).stdout
    assert info.startswith("MS Windows icon resource - 6 icons"), info
    for frame in rgba(ICONS / "icon.ico", ICO_SIZES):
        check_look(frame)


def test_icns_holds_png_images_of_every_size():
    data = (ICONS / "icon.icns").read_bytes()
    info = subprocess.run(["file", "-b", str(ICONS / "icon.icns")], capture_output=True, text=True).stdout
    assert info.startswith("Mac OS X icon"), info
    chunks = icns_chunks(data)
    assert set(chunks) == set(ICNS_SIZES)
    for kind, png in chunks.items():
        assert png.startswith(b"\x89PNG"), kind
        check_look(rgba(png, [ICNS_SIZES[kind]])[0])


def test_committed_icons_are_what_the_script_draws(tmp_path):
    subprocess.run([sys.executable, str(ROOT / "scripts" / "make-icons"), str(tmp_path)],
                   check=True, capture_output=True)
    for name, size in PNGS.items():
        assert rgba(tmp_path / name, [size]) == rgba(ICONS / name, [size]), name
    assert rgba(tmp_path / "icon.ico", ICO_SIZES) == rgba(ICONS / "icon.ico", ICO_SIZES)
    fresh, committed = icns_chunks((tmp_path / "icon.icns").read_bytes()), icns_chunks((ICONS / "icon.icns").read_bytes())
    assert list(fresh) == list(committed)
    for kind in fresh:
        assert rgba(fresh[kind], [ICNS_SIZES[kind]]) == rgba(committed[kind], [ICNS_SIZES[kind]]), kind


# The tray's trouble icon: the same icon with a red badge holding a white "!" at the bottom right.
TROUBLE_PNGS = {"trouble-32x32.png": 32, "trouble.png": 512}
TROUBLE_ICO_SIZES = [16, 24, 32, 48, 64]
BADGE, MARK = (0xDC, 0x26, 0x26), (0xFF, 0xFF, 0xFF)


def check_trouble_look(frame):
    size = frame[0]
    assert at(frame, 0, 0)[3] == 0, f"{size}: corners are cut round"
    assert close(at(frame, 0.2, 0.2), AMBER, tolerance=24), f"{size}: the icon is the program's"
    assert close(at(frame, 0.58, 0.73), BADGE), f"{size}: the badge is red"
    if size >= 32:
        assert close(at(frame, 0.73, 0.66), MARK, tolerance=40), f"{size}: the badge holds a white mark"


@pytest.mark.parametrize("name, size", TROUBLE_PNGS.items())
def test_trouble_png_is_rgba_of_its_size_with_the_badge(name, size):
    data = (ICONS / name).read_bytes()
    assert struct.unpack(">IIBB", data[16:26]) == (size, size, 8, 6)
    check_trouble_look(rgba(ICONS / name, [size])[0])


def test_trouble_ico_holds_the_small_sizes_with_the_badge(tmp_path):
    for frame in rgba(ICONS / "trouble.ico", TROUBLE_ICO_SIZES):
        check_trouble_look(frame)
    subprocess.run([sys.executable, str(ROOT / "scripts" / "make-icons"), str(tmp_path)],
                   check=True, capture_output=True)
    for name, size in TROUBLE_PNGS.items():
        assert rgba(tmp_path / name, [size]) == rgba(ICONS / name, [size]), name
    assert rgba(tmp_path / "trouble.ico", TROUBLE_ICO_SIZES) == rgba(ICONS / "trouble.ico", TROUBLE_ICO_SIZES)
