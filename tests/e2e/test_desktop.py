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


def status_loaded(text):
    """The status page has its first status reply (and so its buttons and handlers)."""
    return "Loading..." not in text


def test_pos_window_shows_the_web_pos_with_its_bridge(desktop, screen, fake_pos):
    app = desktop()
    assert "INFO korvel_pos: POS window loading: http://localhost:3002\n" in app.log()
    main, = fake_pos.wait_reports(1)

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
    text = screen.wait_page_text(STATUS_TITLE, status_loaded)
    screen.screenshot(STATUS_TITLE, "status-window")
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
    screen.wait_page_text(STATUS_TITLE, status_loaded)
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


def fake_handlers(home):
    """A stand-in browser and mail program, registered as the user's handlers the XDG way;
    what they were handed is appended to the returned file."""
    opened = home / "opened.txt"
    handler = home / "fake-browser"
    handler.write_text(f"#!/bin/sh\necho \"$1\" >> {opened}\n")
    handler.chmod(0o755)
    apps = home / "data" / "applications"
    apps.mkdir(parents=True)
    (apps / "fake-browser.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName=Fake browser\nExec={handler} %u\n"
        "MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n")
    (home / "config" / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\n"
        "x-scheme-handler/mailto=fake-browser.desktop\n")
    return opened


def wait_for_lines(path, count, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and len(path.read_text().splitlines()) >= count:
            break
        time.sleep(0.1)
    return path.read_text().splitlines() if path.exists() else []


def test_blank_links_open_in_the_default_handler(desktop, screen, fake_pos, home):
    opened = fake_handlers(home)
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


def scan_qr(shot):
    """A scanner aimed at the code in a screenshot: crops it out by its light modules, the only
    pure white on the page, with a white margin as the card around it gives a phone's camera."""
    box = subprocess.run(["convert", str(shot), "-fill", "black", "+opaque", "#ffffff", "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True).stdout.strip()
    code = shot.with_name("status-window-qr-code.png")
    cropped = subprocess.run(["convert", str(shot), "-crop", box, "+repage", "-bordercolor", "white", "-border", "16",
                              str(code)], capture_output=True)
    if cropped.returncode != 0:  # nothing white yet
        return box, cropped
    return box, subprocess.run(["zbarimg", "--quiet", "--raw", str(code)], capture_output=True, text=True)


def test_status_window_shows_the_pairing_qr_code(desktop, screen, fake_pos):
    app = desktop()
    fake_pos.wait_reports(1)
    screen.close(POS_TITLE)
    screen.tray_menu(2)
    screen.wait_window(STATUS_TITLE)
    # Until the page has drawn the code (its image is fetched from the print server).
    deadline = time.monotonic() + 20
    while True:
        box, decoded = scan_qr(screen.screenshot(STATUS_TITLE, "status-window-qr"))
        if decoded.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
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
    screen.wait_page_text(STATUS_TITLE, status_loaded)
    screen.press(STATUS_TITLE, "Tab", "Tab", "Tab", "Return")  # Open POS, the switch, Sync Now
    text = screen.wait_page_text(STATUS_TITLE, lambda text: "Synced 3 entries" in text)
    assert "Synced 3 entries" in text, text
    assert [(r["path"], dict(r["headers"]).get("Authorization")) for r in cloud.requests] == [
        ("/v1/inventory/shops/shop-7/available?limit=500", "Bearer cloud-token")]
    # The label goes back after 3 s.
    text = screen.wait_page_text(STATUS_TITLE, lambda text: "Synced 3 entries" not in text, timeout=10)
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
    screen.wait_page_text(STATUS_TITLE, status_loaded)
    entry = home / "config" / "autostart" / "korvel-pos.desktop"
    screen.press(STATUS_TITLE, "Tab", "Tab", "Return")  # the switch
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


def test_the_bridge_secret_stays_out_of_reach_of_page_scripts(desktop, fake_pos):
    desktop(env_extra={"POS_URL": "http://localhost:3002/hostile"})
    report, = fake_pos.wait_reports(1)
    assert report["hasKorvel"] == "object"
    assert report["works"] is True, report
    # The channel does not exist in the page's own script world.
    assert report["direct"].startswith("rejected: "), report
    leaked = [entry for entry in report["seen"] if "secret" in entry.lower()]
    assert leaked == [], leaked
    # The hooks did see the page's own calls, so they were in place.
    assert any(entry.startswith("toJSON") for entry in report["seen"]), report["seen"]


def test_the_pos_window_stays_on_its_origin(desktop, screen, fake_pos, home):
    opened = fake_handlers(home)
    fake_pos.next_url = "http://127.0.0.1:3002/foreign"
    app = desktop()
    fake_pos.wait_reports(1)
    # The page sent the window elsewhere: the default browser got it, the window kept the POS.
    assert wait_for_lines(opened, 1) == ["http://127.0.0.1:3002/foreign"]
    time.sleep(2)
    assert len(fake_pos.reports) == 1, fake_pos.reports
    # A mail link goes to the mail program with only its address, subject and body.
    wid, x, y, w, h = screen.wait_window(POS_TITLE)
    screen.x("xdotool", "mousemove", str(x + 200), str(y + 290), "click", "1")
    lines = wait_for_lines(opened, 2)
    assert lines[1:] == ["mailto:help@shop.example?subject=Hi&body=Hello"], lines
    assert app.proc.poll() is None


def test_plain_http_from_the_network_gets_no_bridge(korvel, screen, home):
    lan = lan_address()
    if not lan:
        pytest.skip("needs the test network namespace's LAN address")
    from conftest import FakePos
    pos = FakePos(extra_hosts=(lan,))
    try:
        app = korvel(env_extra={"DISPLAY": screen.display, "POS_URL": f"http://{lan}:3002", "NO_AT_BRIDGE": "1",
                                "ASAN_OPTIONS": "detect_leaks=0"}, args=())
        app.start(timeout=60)
        report, = pos.wait_reports(1)
        assert report["origin"] == f"http://{lan}:3002"
        assert report["hasKorvel"] == "undefined"
        assert f"The POS page http://{lan}:3002 gets no window.korvel" in app.log()
    finally:
        pos.close()
