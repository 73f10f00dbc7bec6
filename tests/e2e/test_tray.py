"""The tray on a desktop whose panel is a StatusNotifierItem host: the test is the host, on a
private session bus. It registers the watcher, receives the item, reads the item's menu over
com.canonical.dbusmenu and clicks its entries, as Plasma's or GNOME's AppIndicator panel does.
Without a host (or without a bus) the program falls back to the XEmbed icon in trayer."""
import subprocess
import threading
import time
from pathlib import Path

import gi
import pytest

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from conftest import POS_TITLE, STATUS_TITLE  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Host:
    """A StatusNotifierWatcher with a registered host, on its own dbus-daemon."""

    def __init__(self, folder: Path, host_registered=True):
        # No service folders: nothing is started on demand (such as the accessibility bus),
        # so the test leaves no process behind.
        config = folder / "bus.conf"
        config.write_text(BUS_CONFIG.format(folder=folder))
        self.daemon = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                                        "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.host_registered = host_registered
        self.items = []  # (sender, service or path) as registered
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        self.thread = threading.Thread(target=self._run, daemon=True)
        ready = threading.Event()
        self.thread.start()
        self._call(self._serve, ready)
        assert ready.wait(10), "the watcher did not come up"

    def _run(self):
        self.context.push_thread_default()
        self.loop.run()

    def _call(self, fn, *args):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: fn(*args) and False)

    def _serve(self, ready):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.registration = self.bus.register_object("/StatusNotifierWatcher", info, self._method, self._property, None)
        self.owner = Gio.bus_own_name_on_connection(self.bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                                    lambda *a: ready.set(), None)

    def _method(self, bus, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.items.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def _property(self, bus, sender, path, interface, name):
        return {"IsStatusNotifierHostRegistered": GLib.Variant("b", self.host_registered),
                "ProtocolVersion": GLib.Variant("i", 0),
                "RegisteredStatusNotifierItems": GLib.Variant("as", [s for s, _ in self.items])}[name]

    def leave(self):
        """The panel goes away: the watcher's name is released."""
        done = threading.Event()
        self._call(lambda: (Gio.bus_unown_name(self.owner), done.set()))
        assert done.wait(5)

    def join(self):
        """The panel comes (back): the watcher's name is owned again."""
        done = threading.Event()
        self._call(lambda: setattr(self, "owner", Gio.bus_own_name_on_connection(
            self.bus, WATCHER, Gio.BusNameOwnerFlags.NONE, lambda *a: done.set(), None)))
        assert done.wait(5)

    def wait_item(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.items:
                return self.items[0]
            time.sleep(0.1)
        raise AssertionError("no StatusNotifierItem registered")

    def call(self, name, path, interface, method, args=None, reply=None):
        """A method call from the host's side, as a client of the same bus."""
        client = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        try:
            out = client.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                                   Gio.DBusCallFlags.NONE, 10000, None)
            return out.unpack() if out is not None else None
        finally:
            client.close_sync(None)

    def close(self):
        self.loop.quit()
        self.thread.join(5)
        self.daemon.terminate()
        self.daemon.wait(5)


@pytest.fixture
def host(home):
    made = []

    def make(**kwargs):
        folder = home / f"bus{len(made)}"
        folder.mkdir()
        h = Host(folder, **kwargs)
        made.append(h)
        return h

    yield make
    for h in made:
        h.close()


def item_of(host):
    sender, service = host.wait_item()
    # The item names its object path (or its bus name, then at the protocol's usual path).
    path = service if service.startswith("/") else "/StatusNotifierItem"
    return sender, path


def props(host, sender, path):
    return host.call(sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]


def menu_entries(host, sender, menu_path):
    """(id, label or 'separator') of the menu's top level, in order."""
    _, layout = host.call(sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in layout[2]:
        item_id, properties, _ = child
        if properties.get("type") == "separator":
            entries.append((item_id, "separator"))
        else:
            entries.append((item_id, properties.get("label")))
    return entries


def click(host, sender, menu_path, item_id):
    host.call(sender, menu_path, "com.canonical.dbusmenu", "Event",
              GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))


def test_the_item_reaches_the_host_and_its_menu_works(desktop, screen, fake_pos, host, home):
    h = host()
    app = desktop(env_extra={"DBUS_SESSION_BUS_ADDRESS": h.address}, tray="status_notifier")
    sender, path = item_of(h)
    item = props(h, sender, path)
    assert item["Status"] == "Active"
    assert item["Title"] == "Korvel POS"
    assert item["Category"] == "ApplicationStatus"
    # The icon is a file in the item's own theme folder.
    icon = Path(item["IconThemePath"]) / (item["IconName"] + ".png")
    assert icon.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # No XEmbed icon beside it.
    time.sleep(1)
    assert screen.tray_panel_width() <= 20

    menu_path = item["Menu"]
    entries = menu_entries(h, sender, menu_path)
    assert [label for _, label in entries] == ["Show POS", "Show Status", "separator", "Sync Now", "separator", "Quit"]
    ids = {label: item_id for item_id, label in entries}

    fake_pos.wait_reports(1)
    screen.close(POS_TITLE)
    screen.wait_window(POS_TITLE, visible=False)
    click(h, sender, menu_path, ids["Show Status"])
    screen.wait_window(STATUS_TITLE)
    click(h, sender, menu_path, ids["Sync Now"])
    app.wait_for_log("INFO korvel_pos::tray: Sync triggered from tray\n")
    # The host's secondary activation (a middle click) shows the POS.
    h.call(sender, path, "org.kde.StatusNotifierItem", "SecondaryActivate", GLib.Variant("(ii)", (0, 0)))
    screen.wait_window(POS_TITLE)
    screen.wait_active(POS_TITLE)
    click(h, sender, menu_path, ids["Show POS"])
    screen.wait_active(POS_TITLE)

    # The panel goes away: the XEmbed icon takes over, with the same menu.
    h.leave()
    screen.wait_tray_icon()
    screen.tray_menu(6)  # Quit
    assert app.proc.wait(20) == 0
    # Not paired: the tray's sync fails and says so; nothing else went wrong.
    errors = [line for line in app.log().splitlines() if " ERROR " in line]
    assert errors and all("ERROR korvel_pos::tray: Sync failed: " in line for line in errors), errors


def test_a_host_that_comes_later_takes_over(desktop, screen, fake_pos, host):
    """As at logon, when the program starts before the panel: the XEmbed icon stands in
    until a host is there, then the item takes its place."""
    h = host()
    h.leave()
    app = desktop(env_extra={"DBUS_SESSION_BUS_ADDRESS": h.address})
    assert h.items == []
    h.join()
    sender, path = item_of(h)
    assert props(h, sender, path)["Status"] == "Active"
    deadline = time.monotonic() + 10
    while screen.tray_panel_width() > 20 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert screen.tray_panel_width() <= 20, "the XEmbed icon stayed beside the item"
    assert app.proc.poll() is None


# Hosts that show nothing: the XEmbed icon in trayer is the tray.
FALLBACKS = [
    ("watcher-without-host", True),
    ("bus-without-watcher", False),
]


@pytest.mark.parametrize("name, watcher", FALLBACKS, ids=[f[0] for f in FALLBACKS])
def test_falls_back_to_the_xembed_icon(desktop, screen, fake_pos, host, name, watcher):
    h = host(host_registered=False)
    if not watcher:
        h.leave()
    app = desktop(env_extra={"DBUS_SESSION_BUS_ADDRESS": h.address})
    screen.tray_menu(2)
    screen.wait_window(STATUS_TITLE)
    assert h.items == []
    assert app.proc.poll() is None


def test_tray_menu_screenshot(desktop, screen, fake_pos):
    """The XEmbed icon's menu as it opens under trayer, kept for the documentation."""
    app = desktop()
    fake_pos.wait_reports(1)
    screen.close(POS_TITLE)
    screen.wait_window(POS_TITLE, visible=False)
    x, y = screen.tray_icon()
    from conftest import ARTIFACTS
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / "tray-menu.png"
    crop = ("import", "-window", "root", "-crop", f"164x150+{max(x - 16, 0)}+0", "+repage", str(shot))
    screen.x(*crop)
    closed = shot.read_bytes()
    screen.x("xdotool", "mousemove", str(x), str(y), "click", "1")
    screen.wait_menu()
    # Until the menu is drawn into the picture.
    deadline = time.monotonic() + 10
    screen.x(*crop)
    while shot.read_bytes() == closed and time.monotonic() < deadline:
        time.sleep(0.1)
        screen.x(*crop)
    screen.x("xdotool", "key", "Escape")
    assert shot.stat().st_size > 1000
    assert app.proc.poll() is None
