"""The status page's program settings: the addresses with where they come from, the pairing,
the drawer, the log folder and the support file, against a stub page bridge."""
import base64

import pytest

from page_harness import default_replies, status

APP_SETTINGS = {
    "posUrl": {"value": "https://pos.shop.example", "source": "saved", "fromEnvironment": False},
    "cloudUrl": {"value": "http://localhost:8080/v1", "source": "environment", "fromEnvironment": True},
    "paired": True, "shopId": "shop-42",
    "lastSyncOutcome": {"result": "Sync API returned 401 Unauthorized", "failed": True},
}


def open_program(open_page, **replies):
    sp = open_page({"replies": default_replies(cmd_get_app_settings={"ok": APP_SETTINGS}, **replies)})
    sp.page.wait_for("document.getElementById('local-ip').textContent != 'Loading...'")
    sp.click("printer-settings-btn")
    sp.page.pump_for(0.2)
    sp.click("program-settings-btn")
    sp.page.wait_for("document.getElementById('pos-url').value != ''")
    return sp


def value(sp, element_id):
    return sp.page.evaluate(f"document.getElementById({element_id!r}).value")


def test_the_pane_shows_the_addresses_their_sources_and_the_shop(open_page):
    sp = open_program(open_page)
    # The overview's calls stay as they were: the pane reads its settings only when opened.
    assert [c["name"] for c in sp.calls()][:2] == ["cmd_get_status", "cmd_get_autostart"]
    assert (value(sp, "pos-url"), value(sp, "cloud-url")) == ("https://pos.shop.example", "http://localhost:8080/v1")
    assert sp.text("pos-url-note") == ""
    assert sp.text("cloud-url-note") == "CLOUD_API_URL is set in the environment and wins over this setting"
    assert sp.text("shop-state") == "Paired with shop shop-42 · Last sync failed: Sync API returned 401 Unauthorized"
    sp.click("program-back-btn")
    sp.page.pump_for(0.2)
    assert sp.page.evaluate("[document.getElementById('settings-view').hidden,"
                            " document.getElementById('main-view').hidden]") == [True, False]


SAVES = [
    ("only the changed address is sent", "document.getElementById('pos-url').value = ' https://new.example ';",
     {"cmd_set_pos_url": {"ok": "POS address saved"}}, [("cmd_set_pos_url", {"url": "https://new.example"})],
     "POS address saved", "outcome"),
    ("a refusal is shown", "document.getElementById('cloud-url').value = 'not an address!!';",
     {"cmd_set_cloud_url": {"err": "'not an address!!' is not a web address"}},
     [("cmd_set_cloud_url", {"url": "not an address!!"})], "'not an address!!' is not a web address",
     "outcome failed"),
    ("nothing changed", "", {}, [], "Nothing changed", "outcome"),
]


@pytest.mark.parametrize("name, change, replies, sent, text, klass", SAVES, ids=[s[0] for s in SAVES])
def test_saving_the_addresses(open_page, name, change, replies, sent, text, klass):
    sp = open_program(open_page, **replies)
    if change:
        sp.page.evaluate(change)
    sp.click("addresses-save-btn")
    sp.page.wait_for(f"document.getElementById('addresses-save-result').textContent == {text!r}")
    assert [(c["name"], c["args"]) for c in sp.calls() if c["name"].startswith("cmd_set_")] == sent
    assert sp.class_of("addresses-save-result") == klass


TOOLS = [
    ("open-drawer-btn", "cmd_open_drawer", {"ok": "Cash drawer opened"}, "open-drawer-result", "Cash drawer opened",
     "outcome"),
    ("open-drawer-btn", "cmd_open_drawer", {"err": "No printer configured"}, "open-drawer-result",
     "No printer configured", "outcome failed"),
    ("log-folder-btn", "cmd_open_log_folder", {"ok": None}, "tools-result", "", "outcome"),
    ("support-file-btn", "cmd_save_support_file", {"ok": "Support file written to /home/till/s.zip"},
     "tools-result", "Support file written to /home/till/s.zip", "outcome"),
]


@pytest.mark.parametrize("button, command, reply, result, text, klass", TOOLS)
def test_the_tools_show_their_outcome(open_page, button, command, reply, result, text, klass):
    sp = open_program(open_page, **{command: reply})
    sp.click(button)
    sp.page.wait_for(f"window.__stub.calls.some(c => c.name == {command!r})")
    sp.page.wait_for(f"document.getElementById({result!r}).textContent == {text!r}")
    assert sp.class_of(result) == klass


def test_the_pane_fits_the_window(open_page):
    long_error = "Cannot connect to printer at 192.168.100.201:9100: Connection timed out after 5000 ms"
    sp = open_program(open_page, cmd_open_drawer={"err": long_error},
                      cmd_save_support_file={"err": "Support file not written: cannot write /media/usb/x.zip"},
                      cmd_get_status={"ok": status(paired=True)},
                      cmd_set_pos_url={"err": "'x' is not a web address: give http:// or https:// and a host name "
                                              "or IP address, such as https://pos.example.com"})
    sp.page.evaluate("document.getElementById('pos-url').value = 'x'")
    for button in ("addresses-save-btn", "open-drawer-btn", "support-file-btn"):
        sp.click(button)
        sp.page.pump_for(0.3)
    outside = sp.page.evaluate("""[...document.querySelectorAll('body *')].filter(e => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth);
      }).map(e => e.id || e.className || e.tagName)""")
    assert outside == []
    assert sp.page.evaluate("document.documentElement.scrollHeight") <= 560


@pytest.mark.parametrize("address, sent", [
    ("192.168.1.50", True), ("printer.local:9100", True), ("", True),
    ("not an address!!", False), ("10.0.0.300", False), ("printer:0", False), ("printer:70000", False),
])
def test_the_printer_form_checks_a_network_address(open_page, address, sent):
    sp = open_page({"replies": default_replies(cmd_set_printer_config={"ok": "Printer config saved"})})
    sp.page.wait_for("document.getElementById('local-ip').textContent != 'Loading...'")
    sp.click("printer-settings-btn")
    sp.page.pump_for(0.2)
    sp.page.evaluate(f"document.getElementById('printer-address').value = {address!r}")
    sp.click("printer-save-btn")
    sp.page.wait_for("document.getElementById('printer-save-result').textContent != ''"
                     " && document.getElementById('printer-save-result').textContent != 'Saving...'")
    assert len(sp.calls("cmd_set_printer_config")) == (1 if sent else 0)
    if not sent:
        assert sp.text("printer-save-result").startswith("Give a host name or IPv4 address")
        assert sp.class_of("printer-save-result") == "outcome failed"
