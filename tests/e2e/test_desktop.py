"""The desktop program under Xvfb: the POS window and its bridge, windows that hide to
the tray, the tray menu, the status window, links that open outside."""
import json
import re
import socket
import subprocess
import time

import pytest

from clouds import FakeCloud
from conftest import POS_TITLE, STATUS_TITLE, lan_address


def expected_status(local_ip):
    return json.dumps({
        "lastSyncAt": None, "localIp": local_ip, "paired": False, "port": 3977,
        "printerConfig": {"connectionType": "network", "paperWidth": 80, "printerAddress": None},
        "printerConnected": False, "printerName": None,
    }, separators=(",", ":"))


def local_ip_of(report):
    return json.loads(report["status"]["ok"])["localIp"]


def test_pos_window_shows_the_web_pos_with_its_bridge(desktop, screen, fake_pos):
    fake_pos.next_url = "http://127.0.0.1:3002/foreign"
    app = desktop()
    assert "INFO korvel_pos: POS window loading: http://localhost:3002\n" in app.log()
    main, foreign = fake_pos.wait_reports(2)

    assert main["hasKorvel"] == "object" and main["origin"] == "http://localhost:3002"
    local_ip = local_ip_of(main)
    if lan_address():
        assert local_ip == lan_address()
    assert main["status"] == {"ok": expected_status(local_ip)}
    # Rejected with a text naming the argument and the command; nothing changed.
    for key in ("negativeWidth", "fractionalWidth"):
        error = main[key]["error"]
        assert "paperWidth" in error and "cmd_set_printer_config" in error, main[key]
    assert "cmd_GET_STATUS" in main["unknown"]["error"]
    assert "shopId" in main["missing"]["error"] and "cmd_pair" in main["missing"]["error"]
    assert main["statusAfter"] == main["status"]

    # Another origin in the same window: no bridge, and the raw channel is refused.
    assert foreign["origin"] == "http://127.0.0.1:3002"
    assert foreign["hasKorvel"] == "undefined"
    assert foreign["direct"].startswith("rejected: "), foreign
    time.sleep(1)
    assert STATUS_TITLE not in screen.windows()
    assert app.proc.poll() is None


def test_windows_hide_to_the_tray_and_the_tray_brings_them_back(desktop, screen, fake_pos, home):
    app = desktop()
    fake_pos.wait_reports(1)
    screen.wait_window(POS_TITLE)
    _, _, _, w, h = screen.windows()[POS_TITLE]
    assert (w, h) == (1280, 800)
    screen.screenshot(POS_TITLE, "pos-window")

    screen.close(POS_TITLE)
    screen.wait_window(POS_TITLE, visible=False)
    app.wait_for_log("INFO korvel_pos: pos window hidden to tray\n")
    assert app.proc.poll() is None

    screen.tray_menu(2)  # Show Status
    screen.wait_window(STATUS_TITLE)
    _, _, _, w, h = screen.windows()[STATUS_TITLE]
    assert (w, h) == (420, 560)
    time.sleep(2)
    screen.screenshot(STATUS_TITLE, "status-window")
    text = screen.page_text(STATUS_TITLE)
    local_ip = lan_address() or re.search(r"(\d+\.\d+\.\d+\.\d+):3977", text).group(1)
    for expected in ("Korvel POS", "Open POS", "Disconnected", f"{local_ip}:3977", "Port: 3977", "Never",
                     "Auto-start on boot", "Sync Now", "v0.1.0"):
        assert expected in text, text
    assert "Loading..." not in text

    screen.close(STATUS_TITLE)
    screen.wait_window(STATUS_TITLE, visible=False)
    app.wait_for_log("INFO korvel_pos: status window hidden to tray\n")
    assert app.proc.poll() is None, "closing both windows ended the program"

    screen.tray_menu(1)  # Show POS: the same page, not loaded again
    screen.wait_window(POS_TITLE)
    time.sleep(1)
    assert len(fake_pos.reports) == 1

    screen.close(POS_TITLE)
    screen.wait_window(POS_TITLE, visible=False)
    screen.double_click_tray(button=3)
    screen.wait_window(POS_TITLE)

    screen.tray_menu(6)  # Quit
    assert app.proc.wait(20) == 0
    assert "ERROR" not in app.log()


def test_open_pos_button_and_show_and_focus(desktop, screen, fake_pos):
    app = desktop()
    fake_pos.wait_reports(1)
    screen.close(POS_TITLE)
    screen.wait_window(POS_TITLE, visible=False)
    screen.tray_menu(2)
    screen.wait_window(STATUS_TITLE)
    time.sleep(1.5)
    screen.press(STATUS_TITLE, "Tab", "Return")  # the first button: Open POS
    screen.wait_window(POS_TITLE)
    screen.wait_active(POS_TITLE)

    # Show on a window that lies behind another brings it to the front with the focus.
    screen.tray_menu(2)
    screen.wait_active(STATUS_TITLE)
    screen.tray_menu(1)
    screen.wait_active(POS_TITLE)
    assert app.proc.poll() is None


def test_tray_sync_now_logs_the_trigger_and_the_outcome(desktop, screen, fake_pos):
    app = desktop()
    screen.tray_menu(4)
    app.wait_for_log("INFO korvel_pos::tray: Sync triggered from tray\n")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        log = app.log()
        after = log[log.index("Sync triggered from tray"):]
        if re.search(r"(INFO korvel_pos::tray: Synced \d+ entries|ERROR korvel_pos::tray: Sync failed: .+)\n", after):
            break
        time.sleep(0.1)
    else:
        raise AssertionError(app.log())
    # Not paired: the sync fails and says so.
    assert "ERROR korvel_pos::tray: Sync failed: " in app.log()
    assert screen.windows().keys() & {STATUS_TITLE} == set()


def test_blank_links_open_in_the_default_handler(desktop, screen, fake_pos, home):
    # A stand-in browser, registered as the user's https handler the XDG way.
    opened = home / "opened.txt"
    handler = home / "fake-browser"
    handler.write_text(f"#!/bin/sh\necho \"$1\" >> {opened}\n")
    handler.chmod(0o755)
    apps = home / "data" / "applications"
    apps.mkdir(parents=True)
    (apps / "fake-browser.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName=Fake browser\nExec={handler} %u\n"
        "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
    (home / "config" / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\n")

    app = desktop()
    fake_pos.wait_reports(1)
    wid, x, y, w, h = screen.wait_window(POS_TITLE)
    before = set(screen.windows())
    screen.x("xdotool", "mousemove", str(x + 200), str(y + 120), "click", "1")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not opened.exists():
        time.sleep(0.1)
    assert opened.read_text() == "https://shop.example.invalid/help?x=1\n"
    assert set(screen.windows()) == before, "a page opened a window inside the program"
    assert app.proc.poll() is None


def test_status_window_shows_the_pairing_qr_code(desktop, screen, fake_pos):
    app = desktop()
    fake_pos.wait_reports(1)
    screen.close(POS_TITLE)
    screen.tray_menu(2)
    screen.wait_window(STATUS_TITLE)
    time.sleep(3)
    shot = screen.screenshot(STATUS_TITLE, "status-window-qr")
    # A scanner is aimed at the code: crop it out by its light modules, the only pure white on the
    # page, with a white margin as the card around it gives a phone's camera.
    box = subprocess.run(["convert", str(shot), "-fill", "black", "+opaque", "#ffffff", "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True).stdout.strip()
    code = shot.with_name("status-window-qr-code.png")
    subprocess.run(["convert", str(shot), "-crop", box, "+repage", "-bordercolor", "white", "-border", "16",
                    str(code)], check=True, capture_output=True)
    decoded = subprocess.run(["zbarimg", "--quiet", "--raw", str(code)], capture_output=True, text=True)
    assert decoded.returncode == 0, f"no QR code in the status window (white box {box})"
    local_ip = lan_address() or "127.0.0.1"
    assert f"{local_ip}" in decoded.stdout and "3977" in decoded.stdout
    # Both windows closed: the print server still answers.
    screen.close(STATUS_TITLE)
    screen.wait_window(STATUS_TITLE, visible=False)
    with socket.create_connection(("127.0.0.1", 3977), timeout=2) as conn:
        conn.sendall(b"GET /print/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        assert conn.recv(64).startswith(b"HTTP/1.1 200")
    assert app.proc.poll() is None


STOCK = [
    {"id": f"e{i}", "orgId": "org", "productId": f"p{i}", "shopId": "shop-7", "status": "available",
     "updatedAt": "2026-01-01T00:00:00+00:00"} for i in range(3)
]


@pytest.fixture
def cloud():
    c = FakeCloud()
    c.answer({"data": STOCK})
    yield c
    c.close()


def paired_app(desktop, korvel, cloud):
    setup = korvel(env_extra={"CLOUD_API_URL": cloud.url()})
    done = setup.run("pair", "--shop-id", "shop-7", stdin="cloud-token\n")
    assert done.returncode == 0, done.stderr
    return desktop(env_extra={"CLOUD_API_URL": cloud.url()})


def test_sync_now_on_the_status_page(desktop, korvel, screen, fake_pos, cloud):
    app = paired_app(desktop, korvel, cloud)
    fake_pos.wait_reports(1)
    screen.close(POS_TITLE)
    screen.tray_menu(2)
    screen.wait_window(STATUS_TITLE)
    time.sleep(1.5)
    screen.press(STATUS_TITLE, "Tab", "Tab", "Tab", "Tab", "Return")  # Open POS, Settings, the switch, Sync Now
    time.sleep(1)
    text = screen.page_text(STATUS_TITLE)
    assert "Synced 3 entries" in text, text
    assert [(r["path"], dict(r["headers"]).get("Authorization")) for r in cloud.requests] == [
        ("/v1/inventory/shops/shop-7/available?limit=500", "Bearer cloud-token")]
    time.sleep(3.5)
    text = screen.page_text(STATUS_TITLE)
    assert "Synced 3 entries" not in text and "Sync Now" in text
    assert re.search(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", text), text
    screen.screenshot(STATUS_TITLE, "status-window-synced")
    assert app.proc.poll() is None


def test_tray_sync_now_against_the_cloud(desktop, korvel, screen, fake_pos, cloud):
    app = paired_app(desktop, korvel, cloud)
    screen.tray_menu(4)
    app.wait_for_log("INFO korvel_pos::tray: Sync triggered from tray\n")
    app.wait_for_log("INFO korvel_pos::tray: Synced 3 entries\n")
    assert STATUS_TITLE not in screen.windows()


def test_the_auto_start_switch(desktop, screen, fake_pos, home):
    app = desktop()
    fake_pos.wait_reports(1)
    screen.close(POS_TITLE)
    screen.tray_menu(2)
    screen.wait_window(STATUS_TITLE)
    time.sleep(1.5)
    entry = home / "config" / "autostart" / "korvel-pos.desktop"
    screen.press(STATUS_TITLE, "Tab", "Tab", "Tab", "Return")  # Open POS, Settings, the switch
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not entry.exists():
        time.sleep(0.1)
    assert entry.exists()
    app.wait_for_log("INFO korvel_pos::autostart: Auto-start enabled: ")
    screen.press(STATUS_TITLE, "Return")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and entry.exists():
        time.sleep(0.1)
    assert not entry.exists()
    app.wait_for_log("INFO korvel_pos::autostart: Auto-start disabled\n")
