"""The tray tells printer trouble from normal, and the tray's Sync Now says when it failed.

The test is the desktop's panel (a StatusNotifierItem host) and its notification server
(org.freedesktop.Notifications), both on a private session bus; or, on a desktop without
them, trayer shows the XEmbed icon, whose pixels the test reads."""
import json
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
from gi.repository import Gio, GLib

from conftest import POS_TITLE
from http_client import request
from test_tray import Host, click, item_of, menu_entries, props

NORMAL_TITLE = "Korvel POS"
TROUBLE_TITLE = "Korvel POS — the printer has a problem: "
NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>"""
RECEIPT = {
    "invoiceNumber": "INV-7", "shopName": "Corner Shop", "staffName": "Ana", "createdAt": "2026-12-15T10:00:00Z",
    "lines": [{"name": "Phone", "sellPrice": 1000, "discount": 0, "netPrice": 1000}],
    "totalNet": 1000, "invoiceType": "sale",
}


class Notifications:
    """A notification server on the host's bus: records each Notify call's arguments."""

    def __init__(self, host: Host):
        self.calls = []
        ready = threading.Event()

        def serve():
            info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
            host.bus.register_object("/org/freedesktop/Notifications", info, self._method, None, None)
            Gio.bus_own_name_on_connection(host.bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                           lambda *a: ready.set(), None)
        host._call(serve)
        assert ready.wait(10), "the notification server did not come up"

    def _method(self, bus, sender, path, interface, method, params, invocation):
        if method == "Notify":
            self.calls.append(params.unpack())
            invocation.return_value(GLib.Variant("(u)", (len(self.calls),)))
        else:
            invocation.return_value(GLib.Variant("(as)", (["body"],)))

    def wait(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.calls) < count:
            time.sleep(0.1)
        assert len(self.calls) >= count, self.calls
        return self.calls


@pytest.fixture
def host(home):
    hosts = []

    def make():
        folder = home / f"bus{len(hosts)}"
        folder.mkdir()
        hosts.append(Host(folder))
        return hosts[-1]

    yield make
    for h in hosts:
        h.close()


def dead_printer_address():
    """A loopback port where nothing listens: a printer that is switched off."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"127.0.0.1:{port}"


def set_printer(app, address):
    done = app.run("set-printer", "--address", address)
    assert done.returncode == 0 and "applied" in done.stdout, (done.stdout, done.stderr)


def print_receipt():
    return request("POST", "/print/receipt", body=json.dumps(RECEIPT).encode(),
                   headers={"Content-Type": "application/json"})


def wait_item(h, sender, path, title, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        item = props(h, sender, path)
        if item["Title"] == title or time.monotonic() > deadline:
            assert item["Title"] == title
            return item
        time.sleep(0.1)


def pixels(png: Path):
    """The picture's RGBA pixels, as ImageMagick reads them."""
    data = subprocess.run(["convert", str(png), "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]


def badge_pixels(png: Path):
    """How many pixels are the badge's red; the icon itself has none (amber, brown)."""
    return sum(1 for r, g, b, a in pixels(png) if a > 200 and r > 180 and g < 80 and b < 80)


def test_trouble_after_a_failed_job_normal_after_a_good_one(desktop, fake_pos, host, printer):
    h = host()
    app = desktop(env_extra={"DBUS_SESSION_BUS_ADDRESS": h.address}, tray="status_notifier")
    sender, path = item_of(h)
    item = wait_item(h, sender, path, NORMAL_TITLE)
    assert item["IconName"] == "korvel-pos"

    dead = dead_printer_address()
    set_printer(app, dead)
    assert print_receipt().status == 500
    item = wait_item(h, sender, path, f"{TROUBLE_TITLE}Cannot connect to printer at {dead}: Connection refused")
    assert item["IconName"] == "korvel-pos-trouble"
    icon = Path(item["IconThemePath"]) / (item["IconName"] + ".png")
    # 512 px: the badge is a disc of radius 128.
    assert badge_pixels(icon) > 30000, "the trouble icon carries the red badge"
    assert badge_pixels(Path(item["IconThemePath"]) / "korvel-pos.png") == 0
    # The menu is the same as ever.
    labels = [label for _, label in menu_entries(h, sender, item["Menu"])]
    assert labels == ["Show POS", "Show Status", "separator", "Sync Now", "separator", "Quit"]

    sink = printer()
    set_printer(app, sink.address)
    assert print_receipt().status == 200
    item = wait_item(h, sender, path, NORMAL_TITLE)
    assert item["IconName"] == "korvel-pos"
    log = app.log()
    assert f"INFO korvel_pos::tray: Printer trouble shown in the tray: Cannot connect to printer at {dead}" in log
    assert "INFO korvel_pos::tray: Printer trouble cleared from the tray\n" in log


def test_a_failed_tray_sync_is_a_notification(desktop, fake_pos, host):
    h = host()
    notifications = Notifications(h)
    app = desktop(env_extra={"DBUS_SESSION_BUS_ADDRESS": h.address}, tray="status_notifier")
    sender, path = item_of(h)
    menu = props(h, sender, path)["Menu"]
    ids = {label: item_id for item_id, label in menu_entries(h, sender, menu)}

    fake_pos.wait_reports(1)
    click(h, sender, menu, ids["Sync Now"])
    app.wait_for_log("ERROR korvel_pos::tray: Sync failed: Not paired yet\n")
    app_name, replaces, icon, summary, body, actions, hints, timeout = notifications.wait(1)[0]
    assert (app_name, summary, body) == ("Korvel POS", "Sync failed",
                                         "The stock was not brought up to date: Not paired yet")
    assert replaces == 0 and actions == [] and hints["urgency"] == 1
    assert Path(icon).is_file()

    # A second failure replaces the first notification instead of piling up.
    click(h, sender, menu, ids["Sync Now"])
    second = notifications.wait(2)[1]
    assert second[1] == 1 and second[3:5] == ("Sync failed", body)


def test_the_xembed_icon_shows_the_trouble_badge(desktop, screen, fake_pos, printer, home):
    app = desktop()
    fake_pos.wait_reports(1)
    screen.close(POS_TITLE)
    screen.wait_window(POS_TITLE, visible=False)

    def badge_red():
        x, y = screen.tray_icon()
        shot = home / "tray.png"
        # The panel is 32 px high and holds the one icon.
        screen.x("import", "-window", "root", "-crop", f"32x32+{x - 16}+{y - 16}", "+repage", str(shot))
        return badge_pixels(shot) > 20

    def wait_badge(red, timeout=20):
        deadline = time.monotonic() + timeout
        while badge_red() != red and time.monotonic() < deadline:
            time.sleep(0.2)
        assert badge_red() == red

    wait_badge(False)
    set_printer(app, dead_printer_address())
    assert print_receipt().status == 500
    wait_badge(True)
    sink = printer()
    set_printer(app, sink.address)
    assert print_receipt().status == 200
    wait_badge(False)
    assert app.proc.poll() is None


def markup_escaped(text):
    """What GLib's g_markup_escape_text makes of text."""
    for raw, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ("'", "&apos;"), ('"', "&quot;")):
        text = text.replace(raw, entity)
    return text


def test_a_reason_from_the_cloud_is_shown_as_text_not_markup(desktop, korvel, fake_pos, host):
    """Servers read a notification's body as markup: what the cloud sent is escaped."""
    from clouds import FakeCloud
    cloud = FakeCloud()
    cloud.answer(b"<b>Maintenance</b> & more", type="text/html")
    try:
        h = host()
        notifications = Notifications(h)
        setup = korvel(env_extra={"CLOUD_API_URL": cloud.url()})
        assert setup.run("pair", "--shop-id", "shop-7", stdin="cloud-token\n").returncode == 0
        app = desktop(env_extra={"DBUS_SESSION_BUS_ADDRESS": h.address, "CLOUD_API_URL": cloud.url()},
                      tray="status_notifier")
        sender, path = item_of(h)
        menu = props(h, sender, path)["Menu"]
        ids = {label: item_id for item_id, label in menu_entries(h, sender, menu)}
        click(h, sender, menu, ids["Sync Now"])
        body = notifications.wait(1)[0][4]
        line = next(line for line in app.log().splitlines() if "ERROR korvel_pos::tray: Sync failed: " in line)
        reason = line.split("Sync failed: ", 1)[1]
        assert "<" in reason or "&" in reason, reason
        assert body == "The stock was not brought up to date: " + markup_escaped(reason)
    finally:
        cloud.close()
