"""The status page's behaviour in headless Chromium against a stub page bridge."""
import base64
import time

import pytest

from page_harness import LAN_IP, default_replies, png_grey, status

INITIAL_TEXTS = {
    "printer-status": "Disconnected",
    "local-ip": "Loading...",
    "qr-code": "Generating...",
    "last-sync": "Never",
    "open-pos-btn": "Open POS",
    "sync-btn": "Sync Now",
}


def texts(sp):
    return {i: sp.text(i).strip() for i in INITIAL_TEXTS}


def test_start_sequence_reads_status_then_autostart_then_polls_every_5000_ms(open_page):
    sp = open_page({"replies": default_replies(), "fakeClock": True})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    assert [(c["name"], c["argCount"]) for c in sp.calls()] == [("cmd_get_status", 1), ("cmd_get_autostart", 1)]
    assert sp.page.evaluate("window.__stub.timers") == [{"kind": "interval", "ms": 5000}]

    sp.advance(4999)
    assert len(sp.calls("cmd_get_status")) == 1
    sp.advance(1)
    assert len(sp.calls("cmd_get_status")) == 2
    sp.advance(5000 * 3)
    assert len(sp.calls("cmd_get_status")) == 5
    # Auto-start is read once only.
    assert len(sp.calls("cmd_get_autostart")) == 1


# Successive status replies and what the Printer, Network and Last Sync cards show after each.
STATUS_CASES = [
    # reply, dot class, printer text, last sync text
    (status(), "dot dot-red", "Disconnected", "Never"),
    (status(connected=True, name=None), "dot dot-green", "Connected", "Never"),
    (status(connected=True, name=""), "dot dot-green", "Connected", "Never"),
    (status(connected=True, name="Counter TM-80", last_sync="2025-03-01T09:30:00.123+00:00"),
     "dot dot-green", "Counter TM-80", "2025-03-01T09:30:00.123+00:00"),
    (status(connected=False, name="Counter TM-80", last_sync=""), "dot dot-red", "Disconnected", "Never"),
    (status(connected=True, name="Counter TM-80", last_sync=None), "dot dot-green", "Counter TM-80", "Never"),
    (status(connected=False, name=None, last_sync="2025-03-01T10:00:00+00:00"),
     "dot dot-red", "Disconnected", "2025-03-01T10:00:00+00:00"),
]


def test_status_replies_drive_printer_network_and_last_sync_cards(open_page):
    sp = open_page({"replies": default_replies(cmd_get_status={"hold": True}), "fakeClock": True})
    sp.page.wait_for("window.__stub.held.length == 1")
    for i, (reply, dot, printer, last_sync) in enumerate(STATUS_CASES):
        if i:
            sp.advance(5000)
        sp.settle("cmd_get_status", True, reply)
        sp.page.wait_for(f"document.getElementById('last-sync').textContent == {last_sync!r}")
        assert (sp.class_of("printer-dot"), sp.text("printer-status"), sp.text("last-sync")) == \
            (dot, printer, last_sync), f"after reply {i}: {reply}"
        assert sp.text("local-ip") == f"{LAN_IP}:3977"
    # The port shows twice: after the address and on its own line.
    network = sp.page.evaluate("document.getElementById('local-ip').parentElement.innerText")
    assert network.split("\n")[1:] == [f"{LAN_IP}:3977", "Port: 3977"]
    assert sp.console() == []


def test_qr_image_is_made_once_from_the_first_successful_reply(open_page):
    sp = open_page({"replies": default_replies(cmd_get_status=[
        {"err": "state lock poisoned"},
        {"ok": status(local_ip=LAN_IP)},
        {"ok": status(local_ip="10.0.0.8")},
    ]), "fakeClock": True})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    # The failed first refresh leaves the page as it was and says so on the console.
    assert texts(sp) == INITIAL_TEXTS
    assert sp.console() == [["Failed to get status:", "state lock poisoned"]]

    sp.advance(5000)
    sp.advance(5000)
    assert len(sp.calls("cmd_get_status")) == 3
    assert sp.text("local-ip") == "10.0.0.8:3977"
    imgs = sp.page.evaluate("""[...document.querySelectorAll('#qr-code > *')].map(e => ({
        tag: e.tagName, src: e.getAttribute('src'), width: e.getAttribute('width'),
        height: e.getAttribute('height'), alt: e.alt}))""")
    assert imgs == [{"tag": "IMG", "src": f"http://{LAN_IP}:3977/print/qr", "width": "120",
                     "height": "120", "alt": "Pairing QR"}]
    assert "Generating..." not in sp.text("qr-code")


def test_qr_image_from_print_server_is_shown_and_fetched_once(open_page):
    sp = open_page({"replies": default_replies(), "fakeClock": True})
    sp.page.wait_for("document.querySelector('#qr-code img')?.complete")
    sp.advance(10000)
    assert sp.page.evaluate("document.querySelector('#qr-code img').naturalWidth") > 0
    assert sp.qr_requests == [f"http://{LAN_IP}:3977/print/qr"]


def test_broken_qr_image_stays_with_its_alternative_text_and_is_not_retried(open_page):
    sp = open_page({"replies": default_replies(), "fakeClock": True}, qr="broken")
    sp.page.wait_for("document.querySelector('#qr-code img')?.complete")
    sp.advance(15000)
    assert len(sp.calls("cmd_get_status")) == 4
    assert sp.page.evaluate("[...document.querySelectorAll('#qr-code img')].map(i => [i.alt, i.naturalWidth])") \
        == [["Pairing QR", 0]]
    assert sp.qr_requests == [f"http://{LAN_IP}:3977/print/qr"]


def test_status_failure_after_success_keeps_what_the_page_showed(open_page):
    sp = open_page({"replies": default_replies(cmd_get_status=[
        {"ok": status(connected=True, name="Bar", last_sync="2025-03-01T10:00:00+00:00")},
        {"err": "Task failed: cancelled"},
    ]), "fakeClock": True})
    sp.page.wait_for("document.getElementById('printer-status').textContent == 'Bar'")
    sp.advance(5000)
    assert len(sp.calls("cmd_get_status")) == 2
    assert (sp.text("printer-status"), sp.class_of("printer-dot"), sp.text("local-ip"), sp.text("last-sync")) == \
        ("Bar", "dot dot-green", f"{LAN_IP}:3977", "2025-03-01T10:00:00+00:00")
    assert sp.console() == [["Failed to get status:", "Task failed: cancelled"]]


@pytest.mark.parametrize("reply, toggle_class", [
    ({"ok": True}, "toggle on"),
    ({"ok": False}, "toggle"),
    ({"err": "Registry query failed: access denied"}, "toggle"),
])
def test_autostart_load_sets_the_switch_and_ignores_failures(open_page, reply, toggle_class):
    sp = open_page({"replies": default_replies(cmd_get_autostart=reply)})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    sp.page.pump_for(0.1)
    assert sp.class_of("autostart-toggle") == toggle_class
    assert sp.console() == []


# Switch clicks: state before, reply of cmd_set_autostart, argument sent, state after, console errors.
SWITCH_CASES = [
    (False, {"ok": "Auto-start enabled"}, True, "toggle on", []),
    (True, {"ok": "Auto-start disabled"}, False, "toggle", []),
    (False, {"err": "Failed to write autostart entry: read-only"}, True, "toggle",
     [["Auto-start toggle failed:", "Failed to write autostart entry: read-only"]]),
    (True, {"err": "Failed to remove autostart entry: busy"}, False, "toggle on",
     [["Auto-start toggle failed:", "Failed to remove autostart entry: busy"]]),
]


@pytest.mark.parametrize("was_on, reply, sent, after, errors", SWITCH_CASES)
def test_switch_click(open_page, was_on, reply, sent, after, errors):
    sp = open_page({"replies": default_replies(cmd_get_autostart={"ok": was_on}, cmd_set_autostart=reply)})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    sp.page.pump_for(0.05)
    sp.click("autostart-toggle")
    sp.page.wait_for("window.__stub.calls.some(c => c.name == 'cmd_set_autostart')")
    sp.page.pump_for(0.1)
    assert [c["args"] for c in sp.calls("cmd_set_autostart")] == [{"enabled": sent}]
    assert sp.class_of("autostart-toggle") == after
    assert sp.console() == errors


def test_switch_follows_repeated_clicks(open_page):
    sp = open_page({"replies": default_replies(cmd_set_autostart=[{"ok": "Auto-start enabled"},
                                                                   {"ok": "Auto-start disabled"},
                                                                   {"err": "no"}])})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    seen = []
    for n in range(1, 4):
        sp.click("autostart-toggle")
        sp.page.wait_for(f"window.__stub.calls.filter(c => c.name == 'cmd_set_autostart').length == {n}")
        sp.page.pump_for(0.05)
        seen.append(sp.class_of("autostart-toggle"))
    assert [c["args"]["enabled"] for c in sp.calls("cmd_set_autostart")] == [True, False, True]
    assert seen == ["toggle on", "toggle", "toggle"]


@pytest.mark.parametrize("reply", [{"ok": None}, {"err": "window gone"}])
def test_open_pos_asks_for_the_pos_window_and_shows_no_failure(open_page, reply):
    sp = open_page({"replies": default_replies(cmd_show_pos=reply)})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    sp.click("open-pos-btn")
    sp.page.wait_for("window.__stub.calls.some(c => c.name == 'cmd_show_pos')")
    sp.page.pump_for(0.1)
    assert [(c["args"], c["argCount"]) for c in sp.calls("cmd_show_pos")] == [(None, 1)]
    assert sp.console() == []
    assert sp.text("open-pos-btn") == "Open POS"


@pytest.mark.parametrize("ok, answer, shown", [
    (True, "Synced 42 entries", "Synced 42 entries"),
    (True, "Synced 0 entries", "Synced 0 entries"),
    (False, "Not paired", "Sync failed"),
    (False, "Cloud request failed: 401 Unauthorized", "Sync failed"),
])
def test_sync_button_shows_progress_then_the_answer_for_3000_ms(open_page, ok, answer, shown):
    sp = open_page({"replies": default_replies(cmd_sync_now={"hold": True}), "fakeClock": True})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    sp.click("sync-btn")
    assert sp.text("sync-btn") == "Syncing..."
    sp.advance(10000)  # however long the sync takes, the button says so
    assert sp.text("sync-btn") == "Syncing..."
    refreshes = len(sp.calls("cmd_get_status"))

    sp.settle("cmd_sync_now", ok, answer)
    sp.page.wait_for(f"document.getElementById('sync-btn').textContent == {shown!r}")
    # A successful sync refreshes the status at once, so that Last Sync moves.
    assert len(sp.calls("cmd_get_status")) == refreshes + (1 if ok else 0)
    sp.advance(2999)
    assert sp.text("sync-btn") == shown
    sp.advance(1)
    assert sp.text("sync-btn") == "Sync Now"
    assert sp.console() == []


def test_successful_sync_updates_last_sync_at_once(open_page):
    synced = "2025-03-01T11:22:33.456+00:00"
    sp = open_page({"replies": default_replies(cmd_get_status=[{"ok": status()},
                                                               {"ok": status(last_sync=synced)}],
                                               cmd_sync_now={"ok": "Synced 7 entries"}),
                    "fakeClock": True})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    assert sp.text("last-sync") == "Never"
    sp.click("sync-btn")
    sp.page.wait_for(f"document.getElementById('last-sync').textContent == {synced!r}")
    assert sp.text("sync-btn") == "Synced 7 entries"


def test_second_sync_click_starts_a_second_sync_and_keeps_its_progress_text(open_page):
    sp = open_page({"replies": default_replies(cmd_sync_now={"hold": True}), "fakeClock": True})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    sp.click("sync-btn")
    sp.click("sync-btn")
    assert len(sp.calls("cmd_sync_now")) == 2  # the button is not disabled while a sync runs

    sp.settle("cmd_sync_now", True, "Synced 5 entries")
    sp.page.wait_for("document.getElementById('sync-btn').textContent == 'Synced 5 entries'")
    sp.settle("cmd_sync_now", False, "Not paired")
    sp.page.wait_for("document.getElementById('sync-btn').textContent == 'Sync failed'")
    # The label of the last answer stands for its full 3000 ms.
    sp.advance(2999)
    assert sp.text("sync-btn") == "Sync failed"
    sp.advance(1)
    assert sp.text("sync-btn") == "Sync Now"

    # A new sync started while an earlier answer is still shown keeps "Syncing..."
    # past the earlier answer's 3000 ms.
    sp.set_replies("cmd_sync_now", {"ok": "Synced 1 entries"})
    sp.click("sync-btn")
    sp.page.wait_for("document.getElementById('sync-btn').textContent == 'Synced 1 entries'")
    sp.advance(1000)
    sp.set_replies("cmd_sync_now", {"hold": True})
    sp.click("sync-btn")
    sp.advance(5000)
    assert sp.text("sync-btn") == "Syncing..."


def test_sync_answer_reverts_after_3000_ms_of_real_time(open_page):
    sp = open_page({"replies": default_replies(cmd_sync_now={"ok": "Synced 3 entries"})})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    start = time.monotonic()
    sp.click("sync-btn")
    sp.page.wait_for("document.getElementById('sync-btn').textContent == 'Synced 3 entries'")
    sp.page.wait_for("document.getElementById('sync-btn').textContent == 'Sync Now'", timeout=10)
    elapsed = time.monotonic() - start
    assert 2.9 <= elapsed < 6, elapsed


def test_without_a_bridge_every_routine_returns_and_initial_texts_stay(open_page):
    sp = open_page({"bridge": False})
    assert sp.page.evaluate("typeof window.korvel") == "undefined"
    for element_id in ("open-pos-btn", "autostart-toggle", "sync-btn", "sync-btn"):
        sp.click(element_id)
    sp.page.pump_for(0.5)
    assert texts(sp) == INITIAL_TEXTS
    assert sp.class_of("autostart-toggle") == "toggle"
    assert sp.class_of("printer-dot") == "dot dot-red"
    assert sp.page.evaluate("document.querySelectorAll('img').length") == 0
    assert sp.qr_requests == []
    assert sp.console() == []


# Elements the script and the look address, in document order: id or selector, class, text.
DOCUMENT = [
    (".logo", "logo", None),
    (".logo-icon", "logo-icon", "⚡"),
    (".logo-text", "logo-text", "Korvel POS"),
    ("#open-pos-btn", "btn btn-primary", "Open POS"),
    ("#printer-dot", "dot dot-red", ""),
    ("#printer-status", None, "Disconnected"),
    ("#local-ip", "info-value", "Loading..."),
    ("#local-ip + .info-value", "info-value", "Port: 3977"),
    ("#qr-code", "qr-container", "Generating..."),
    ("#last-sync", "info-value", "Never"),
    (".toggle-row", "toggle-row", "Auto-start on boot"),
    ("#autostart-toggle", "toggle", ""),
    ("#sync-btn", "btn btn-outline", "Sync Now"),
    (".version", "version", "v0.1.0"),
]


def test_initial_document(open_page):
    sp = open_page({"replies": {name: {"hold": True} for name in default_replies()}})
    assert sp.page.evaluate("document.title") == "Korvel POS — Status"
    for selector, cls, text in DOCUMENT:
        found = sp.page.evaluate(f"(e => e && [e.className, e.textContent.trim()])"
                                 f"(document.querySelector({selector!r}))")
        assert found is not None, selector
        assert cls is None or found[0] == cls, selector
        assert text is None or found[1] == text, selector
    order = sp.page.evaluate(f"""(() => {{
        const all = [...document.body.querySelectorAll('*')];
        return {[s for s, _, _ in DOCUMENT]!r}.map(s => all.indexOf(document.querySelector(s)));
    }})()""")
    assert order == sorted(order)
    cards = sp.page.evaluate("[...document.querySelectorAll('.card')].map(c => c.firstElementChild.textContent.trim())")
    assert cards == ["Printer", "Network", "Pairing QR Code", "Last Sync", "Auto-start on boot"]
    assert sp.page.evaluate("document.getElementById('autostart-toggle').tagName") == "BUTTON"


# --- Printer settings and the test print ----------------------------------------------------

SETTINGS = {"statusQuery": False, "encoding": "CP858", "codePageNumber": 19,
            "encodings": ["utf-8", "CP437", "CP850", "CP858"]}
CONFIGURED = status(printerConfig={"connectionType": "network", "paperWidth": 58, "printerAddress": "10.0.0.9:9100"})


def open_settings(open_page, **replies):
    sp = open_page({"replies": default_replies(cmd_get_status={"ok": CONFIGURED}, **replies)})
    sp.page.wait_for("document.getElementById('local-ip').textContent != 'Loading...'")
    sp.click("printer-settings-btn")
    sp.page.wait_for("window.__stub.calls.some(c => c.name == 'cmd_get_printer_settings')")
    sp.page.pump_for(0.2)
    return sp


def form(sp):
    return sp.page.evaluate("""({
        address: document.getElementById('printer-address').value,
        width: document.getElementById('paper-width').value,
        encodings: [...document.getElementById('encoding-select').options].map(o => o.value),
        encoding: document.getElementById('encoding-select').value,
        statusQuery: document.getElementById('status-query-toggle').className,
        newFieldsShown: !document.getElementById('encoding-field').hidden
                        && !document.getElementById('status-query-card').hidden,
        overviewShown: !document.getElementById('main-view').hidden,
    })""")


def test_printer_settings_open_with_the_current_values(open_page):
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS})
    assert form(sp) == {"address": "10.0.0.9:9100", "width": "58", "encodings": SETTINGS["encodings"],
                        "encoding": "CP858", "statusQuery": "toggle", "newFieldsShown": True,
                        "overviewShown": False}
    sp.click("settings-back-btn")
    assert form(sp)["overviewShown"] is True


# What the form sends: (changes made in the form, the arguments of cmd_set_printer_config).
SAVES = [
    ("unchanged", "", {"connectionType": "network", "address": "10.0.0.9:9100", "paperWidth": 58,
                       "statusQuery": False, "encoding": "CP858", "codePageNumber": 19}),
    ("another encoding takes its own number",
     "document.getElementById('encoding-select').value = 'CP437';"
     "document.getElementById('status-query-toggle').click();",
     {"connectionType": "network", "address": "10.0.0.9:9100", "paperWidth": 58,
      "statusQuery": True, "encoding": "CP437", "codePageNumber": None}),
    ("no address, 80 mm",
     "document.getElementById('printer-address').value = '  ';"
     "document.getElementById('paper-width').value = '80';",
     {"connectionType": "network", "address": None, "paperWidth": 80,
      "statusQuery": False, "encoding": "CP858", "codePageNumber": 19}),
]


@pytest.mark.parametrize("name, change, args", SAVES, ids=[s[0] for s in SAVES])
def test_saving_the_printer_settings(open_page, name, change, args):
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS},
                       cmd_set_printer_config={"ok": "Printer config saved"})
    if change:
        sp.page.evaluate(change)
    sp.click("printer-save-btn")
    sp.page.wait_for("document.getElementById('printer-save-result').textContent == 'Printer config saved'")
    assert [c["args"] for c in sp.calls("cmd_set_printer_config")] == [args]
    assert sp.class_of("printer-save-result") == "outcome"


def test_an_older_program_gets_the_old_form_and_arguments(open_page):
    sp = open_settings(open_page, cmd_set_printer_config={"err": "DB upsert failed: disk I/O error"})
    assert form(sp)["newFieldsShown"] is False
    sp.click("printer-save-btn")
    sp.page.wait_for("document.getElementById('printer-save-result').textContent.startsWith('DB')")
    assert [c["args"] for c in sp.calls("cmd_set_printer_config")] == [
        {"connectionType": "network", "address": "10.0.0.9:9100", "paperWidth": 58}]
    assert (sp.text("printer-save-result"), sp.class_of("printer-save-result")) == \
        ("DB upsert failed: disk I/O error", "outcome failed")


TEST_PRINTS = [
    ({"ok": "Test receipt printed"}, "Test receipt printed", "outcome"),
    ({"err": "Cannot connect to printer at 10.0.0.9:9100: Connection refused"},
     "Cannot connect to printer at 10.0.0.9:9100: Connection refused", "outcome failed"),
]


@pytest.mark.parametrize("reply, text, klass", TEST_PRINTS, ids=["printed", "failed"])
def test_test_print_shows_the_outcome(open_page, reply, text, klass):
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS}, cmd_test_print={"hold": True})
    sp.click("test-print-btn")
    sp.page.wait_for("window.__stub.held.length == 1")
    assert sp.text("test-print-result") == "Printing..."
    sp.settle("cmd_test_print", "ok" in reply, reply.get("ok", reply.get("err")))
    sp.page.wait_for(f"document.getElementById('test-print-result').textContent == {text!r}")
    assert sp.class_of("test-print-result") == klass
    assert [c["args"] for c in sp.calls("cmd_test_print")] == [None]


def test_preview_draws_the_form_settings_and_again_when_one_changes(open_page):
    picture = "data:image/png;base64," + base64.b64encode(png_grey([[0, 255], [255, 0]])).decode()
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS},
                       cmd_preview_test_receipt={"ok": picture})
    assert sp.page.evaluate("document.getElementById('preview-view').hidden") is True
    sp.click("preview-btn")
    sp.page.wait_for("document.getElementById('preview-image')?.complete && "
                     "document.getElementById('preview-image').naturalWidth == 2")
    assert sp.text("preview-note") == "Test receipt on 58 mm paper, CP858, as the printer prints it"
    # A setting changed in the form (not saved) draws it again with the new values.
    sp.page.evaluate("const w = document.getElementById('paper-width'); w.value = '80';"
                     "w.dispatchEvent(new Event('change'));")
    sp.page.wait_for("window.__stub.calls.filter(c => c.name == 'cmd_preview_test_receipt').length == 2")
    assert [c["args"] for c in sp.calls("cmd_preview_test_receipt")] == [
        {"paperWidth": 58, "encoding": "CP858"}, {"paperWidth": 80, "encoding": "CP858"}]
    sp.click("preview-back-btn")
    assert sp.page.evaluate("document.getElementById('preview-view').hidden") is True
    assert not sp.calls("cmd_set_printer_config")


def test_preview_failure_is_shown_and_no_old_picture_stays(open_page):
    sp = open_settings(open_page, cmd_preview_test_receipt={"err": "Unknown encoding 'X'"})
    sp.click("preview-btn")
    sp.page.wait_for("document.getElementById('preview-note').textContent == \"Unknown encoding 'X'\"")
    assert sp.class_of("preview-note") == "outcome failed"
    assert sp.page.evaluate("document.getElementById('preview-image')") is None
    # An older program's form has no encoding to send.
    assert [c["args"] for c in sp.calls("cmd_preview_test_receipt")] == [{"paperWidth": 58, "encoding": None}]


# --- Receipt settings -----------------------------------------------------------------------

RECEIPT = {"decimals": 2, "decimalMark": ",", "thousands": "dot", "currency": " kr", "currencyPosition": "after",
           "columns": 42, "wrap": True, "header": ["12 Main St", "VAT 123"], "footer": ["Thanks"],
           "logoWidth": "auto", "logoDither": "diffusion", "logo": {"width": 576, "height": 200}}


def open_receipt(open_page, **replies):
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS},
                       cmd_get_receipt_settings={"ok": RECEIPT}, **replies)
    sp.click("receipt-settings-btn")
    sp.page.wait_for("window.__stub.calls.some(c => c.name == 'cmd_get_receipt_settings')")
    sp.page.pump_for(0.2)
    return sp


def test_receipt_settings_open_with_the_current_values_and_save_them(open_page):
    sp = open_receipt(open_page, cmd_set_receipt_settings={"ok": "Receipt settings saved"})
    shown = sp.page.evaluate("""({
        decimals: document.getElementById('receipt-decimals').value,
        mark: document.getElementById('receipt-decimal-mark').value,
        thousands: document.getElementById('receipt-thousands').value,
        currency: document.getElementById('receipt-currency').value,
        position: document.getElementById('receipt-currency-position').value,
        columns: document.getElementById('receipt-columns').value,
        wrap: document.getElementById('receipt-wrap-toggle').className,
        header: document.getElementById('receipt-header').value,
        logo: document.getElementById('receipt-logo-state').textContent,
        printerViewShown: !document.getElementById('settings-view').hidden,
    })""")
    assert shown == {"decimals": "2", "mark": ",", "thousands": "dot", "currency": " kr", "position": "after",
                     "columns": "42", "wrap": "toggle on", "header": "12 Main St\nVAT 123",
                     "logo": "Logo 576 × 200 dots", "printerViewShown": False}
    sp.page.evaluate("document.getElementById('receipt-columns').value = '';"
                     "document.getElementById('receipt-wrap-toggle').click();"
                     "document.getElementById('receipt-footer').value = '';")
    sp.click("receipt-logo-remove")
    sp.click("receipt-save-btn")
    sp.page.wait_for("document.getElementById('receipt-save-result').textContent == 'Receipt settings saved'")
    assert [c["args"] for c in sp.calls("cmd_set_receipt_settings")] == [{
        "decimals": "2", "decimalMark": ",", "thousands": "dot", "currency": " kr", "currencyPosition": "after",
        "columns": "auto", "wrap": "off", "header": "12 Main St\nVAT 123", "footer": "", "logo": "none"}]
    sp.click("receipt-back-btn")
    assert sp.page.evaluate("!document.getElementById('settings-view').hidden") is True


def test_a_refused_receipt_setting_shows_why(open_page):
    sp = open_receipt(open_page, cmd_set_receipt_settings={
        "err": "Receipt settings not saved: columns must be auto or 24 to 64, not '99'"})
    sp.page.evaluate("document.getElementById('receipt-columns').value = '99'")
    sp.click("receipt-save-btn")
    sp.page.wait_for("document.getElementById('receipt-save-result').className == 'outcome failed'")
    assert sp.text("receipt-save-result") == "Receipt settings not saved: columns must be auto or 24 to 64, not '99'"


def test_the_keys_reach_open_pos_the_switch_and_sync_now_first(open_page):
    sp = open_page({"replies": default_replies()})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    order = []
    for _ in range(4):
        for kind in ("rawKeyDown", "keyUp"):
            sp.page.call("Input.dispatchKeyEvent", {"type": kind, "key": "Tab", "code": "Tab",
                                                    "windowsVirtualKeyCode": 9})
        order.append(sp.page.evaluate("document.activeElement.id"))
    assert order == ["open-pos-btn", "autostart-toggle", "sync-btn", "printer-settings-btn"]


# --- Network access and the store, a part of the settings view --------------------------------

KEY = "0123456789abcdef0123456789abcdef"


def open_network_part(open_page, **replies):
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS}, **replies)
    sp.click("program-settings-btn")
    sp.click("lan-open-btn")
    sp.page.wait_for("window.__stub.calls.some(c => c.name == 'cmd_get_store')")
    sp.page.pump_for(0.2)
    return sp


def shown(sp, element_id):
    return sp.page.evaluate(f"!document.getElementById({element_id!r}).hidden"
                            f" && document.getElementById({element_id!r}).offsetParent !== null")


def test_network_access_is_chosen_and_the_key_shown_and_renewed(open_page):
    sp = open_network_part(open_page, cmd_get_lan_access={"ok": {"mode": "open", "key": None, "message": "m"}},
                           cmd_get_store={"ok": {"open": True, "error": None}},
                           cmd_set_lan_access={"ok": {"mode": "key", "key": KEY,
                                                      "message": "LAN access: key (other computers must send the "
                                                                 "device key)\nDevice key: " + KEY}})
    assert not shown(sp, "printer-save-btn") and shown(sp, "lan-save-btn")
    assert not shown(sp, "lan-key-field") and not shown(sp, "store-panel")
    assert sp.page.evaluate("document.getElementById('lan-mode').value") == "open"
    sp.page.evaluate("const m = document.getElementById('lan-mode'); m.value = 'key';"
                     " m.dispatchEvent(new Event('change'))")
    sp.click("lan-save-btn")
    sp.page.wait_for("document.getElementById('lan-result').textContent.startsWith('LAN access: key')")
    assert sp.text("device-key") == KEY and shown(sp, "lan-key-field")
    sp.click("lan-renew-btn")
    sp.page.wait_for("window.__stub.calls.filter(c => c.name == 'cmd_set_lan_access').length == 2")
    assert [c["args"] for c in sp.calls("cmd_set_lan_access")] == [{"mode": "key", "renew": False},
                                                                   {"mode": "key", "renew": True}]
    # Back to the part of the view it was opened from.
    sp.click("lan-back-btn")
    assert not shown(sp, "lan-save-btn") and not shown(sp, "lan-panel")


def test_a_store_that_cannot_be_opened_offers_a_fresh_one(open_page):
    sp = open_network_part(open_page, cmd_get_lan_access={"ok": {"mode": "off", "key": None, "message": "m"}},
                           cmd_get_store={"ok": {"open": False, "error": "file is not a database"}},
                           cmd_repair_store={"ok": "Fresh store started; the damaged file was kept as "
                                                   "local.db.corrupt-20270103T201500Z. Set the printer and pair "
                                                   "the till again."})
    assert shown(sp, "store-panel")
    assert sp.text("store-text") == "The store cannot be opened: file is not a database"
    assert sp.text("store-repair-btn") == "Start a fresh store"
    sp.click("store-repair-btn")
    sp.page.wait_for("document.getElementById('store-result').textContent.startsWith('Fresh store started')")
    assert sp.text("store-text") == "Store opened"
    assert len(sp.calls("cmd_repair_store")) == 1
    # It fits the window, with the longest texts.
    outside = sp.page.evaluate("""[...document.querySelectorAll('body *')].filter(e => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && (r.bottom > innerHeight || r.right > innerWidth);
      }).map(e => e.id || e.className || e.tagName)""")
    assert outside == []

# --- The printers of this computer ----------------------------------------------------------

FOUND = [
    {"connectionType": "usb", "address": "/dev/usb/lp0", "label": "Epson TM-T20III on USB", "maker": "EPSON",
     "model": "TM-T20III", "driver": None, "port": None, "dataType": None},
    {"connectionType": "serial", "address": "/dev/ttyUSB0", "label": "Serial port /dev/ttyUSB0", "maker": None,
     "model": None, "driver": None, "port": None, "dataType": None},
]


def device_form(sp):
    return sp.page.evaluate("""({
        shown: !document.getElementById('device-field').hidden,
        options: [...document.getElementById('device-select').options].map(o => o.textContent),
        chosen: document.getElementById('device-select').selectedOptions[0]?.textContent ?? null,
        addressShown: !document.getElementById('address-field').hidden,
        address: document.getElementById('printer-address').value,
        serialShown: !document.getElementById('serial-field').hidden,
        baud: document.getElementById('serial-baud').value,
        flow: document.getElementById('serial-flow').value,
    })""")


def choose(sp, label):
    sp.page.evaluate(f"""(() => {{
        const select = document.getElementById('device-select');
        select.value = [...select.options].find(o => o.textContent === {label!r}).value;
        select.dispatchEvent(new Event('change'));
    }})()""")


def test_the_found_printers_are_offered_beside_the_network_address(open_page):
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS}, cmd_list_printers={"ok": FOUND},
                       cmd_get_serial_line={"ok": {"baud": 38400, "flow": "rts-cts"}},
                       cmd_set_serial_line={"ok": "Printer settings saved"},
                       cmd_set_printer_config={"ok": "Printer config saved"})
    assert device_form(sp) == {
        "shown": True, "options": ["Network printer (address below)", "Epson TM-T20III on USB",
                                   "Serial port /dev/ttyUSB0"],
        "chosen": "Network printer (address below)", "addressShown": True, "address": "10.0.0.9:9100",
        "serialShown": False, "baud": "38400", "flow": "rts-cts"}
    choose(sp, "Epson TM-T20III on USB")
    assert device_form(sp)["addressShown"] is False and device_form(sp)["serialShown"] is False
    choose(sp, "Serial port /dev/ttyUSB0")
    assert device_form(sp)["serialShown"] is True
    sp.page.evaluate("document.getElementById('serial-baud').value = '115200'")
    sp.click("printer-save-btn")
    sp.page.wait_for("document.getElementById('printer-save-result').textContent == 'Printer config saved'")
    assert [c["args"] for c in sp.calls("cmd_set_serial_line")] == [{"baud": 115200, "flow": "rts-cts"}]
    assert [c["args"] for c in sp.calls("cmd_set_printer_config")] == [
        {"connectionType": "serial", "address": "/dev/ttyUSB0", "paperWidth": 58, "statusQuery": False,
         "encoding": "CP858", "codePageNumber": 19}]
    # Back to the network: the address typed before is there again.
    choose(sp, "Network printer (address below)")
    assert device_form(sp)["address"] == "10.0.0.9:9100"


def test_a_configured_device_that_is_not_plugged_in_stays_the_choice(open_page):
    unplugged = status(printerConfig={"connectionType": "usb", "paperWidth": 80, "printerAddress": "/dev/usb/lp3"})
    sp = open_page({"replies": default_replies(cmd_get_status={"ok": unplugged}, cmd_list_printers={"ok": FOUND},
                                               cmd_get_serial_line={"ok": {"baud": 9600, "flow": "none"}},
                                               cmd_set_printer_config={"ok": "Printer config saved"})})
    sp.page.wait_for("document.getElementById('local-ip').textContent != 'Loading...'")
    sp.click("printer-settings-btn")
    sp.page.wait_for("window.__stub.calls.some(c => c.name == 'cmd_get_serial_line')")
    sp.page.pump_for(0.2)
    form = device_form(sp)
    assert form["chosen"] == "/dev/usb/lp3 (not found now)" and form["addressShown"] is False
    sp.click("printer-save-btn")
    sp.page.wait_for("document.getElementById('printer-save-result').textContent == 'Printer config saved'")
    assert [c["args"] for c in sp.calls("cmd_set_printer_config")] == [
        {"connectionType": "usb", "address": "/dev/usb/lp3", "paperWidth": 80}]
    assert sp.calls("cmd_set_serial_line") == []


def test_a_refused_serial_line_saves_nothing_else(open_page):
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS}, cmd_list_printers={"ok": FOUND},
                       cmd_get_serial_line={"ok": {"baud": 9600, "flow": "none"}},
                       cmd_set_serial_line={"err": "Failed to save printer settings: disk I/O error"},
                       cmd_set_printer_config={"ok": "Printer config saved"})
    choose(sp, "Serial port /dev/ttyUSB0")
    sp.click("printer-save-btn")
    sp.page.wait_for("document.getElementById('printer-save-result').textContent.startsWith('Failed')")
    assert sp.class_of("printer-save-result") == "outcome failed"
    assert sp.calls("cmd_set_printer_config") == []


def test_a_windows_printer_offers_no_status_read_back(open_page):
    windows = {"connectionType": "windows", "address": "EPSON TM-T20III Receipt",
               "label": "EPSON TM-T20III Receipt (Windows printer)", "maker": None, "model": None,
               "driver": "EPSON TM-T20III Receipt5", "port": "USB001", "dataType": "RAW"}
    sp = open_settings(open_page, cmd_get_printer_settings={"ok": SETTINGS}, cmd_list_printers={"ok": [windows]},
                       cmd_get_serial_line={"ok": {"baud": 9600, "flow": "none"}})
    shown = "!document.getElementById('status-query-card').hidden"
    assert sp.page.evaluate(shown) is True
    choose(sp, "EPSON TM-T20III Receipt (Windows printer)")
    assert sp.page.evaluate(shown) is False and device_form(sp)["addressShown"] is False
    choose(sp, "Network printer (address below)")
    assert sp.page.evaluate(shown) is True


# --- Printing from the browser ------------------------------------------------------------

def access(*in_place, command="sudo korvel-pos browser-access allow"):
    names = ["Chromium", "Google Chrome", "Microsoft Edge"]
    return {"origin": "https://pos.korvel.example", "command": command,
            "browsers": [{"browser": n, "inPlace": n in in_place, "location": "/etc", "note": ""} for n in names]}


@pytest.mark.parametrize("reply, state, command", [
    ({"ok": access()},
     "not allowed: the browsers ask first.",
     "To allow it: sudo korvel-pos browser-access allow"),
    ({"ok": access("Chromium")}, "allowed in Chromium only.",
     "To allow it: sudo korvel-pos browser-access allow"),
    ({"ok": access("Chromium", "Google Chrome", "Microsoft Edge")},
     "allowed for https://pos.korvel.example.", ""),
])
def test_printing_from_the_browser_shows_the_policy_state_and_the_command(open_page, reply, state, command):
    sp = open_settings(open_page, cmd_get_browser_access=reply)
    sp.page.wait_for("!document.getElementById('browser-access-card').hidden")
    assert sp.text("browser-access-state") == state
    assert sp.text("browser-access-command") == command
    assert sp.text("browser-access-card").split() == ("Printing from the browser: " + state + " " + command).split()
    assert sp.console() == []


@pytest.mark.parametrize("reply", [{"err": "unknown command cmd_get_browser_access"}, {"ok": None}, {"ok": "text"}])
def test_printing_from_the_browser_stays_hidden_without_an_answer(open_page, reply):
    sp = open_settings(open_page, cmd_get_browser_access=reply)
    sp.page.wait_for("window.__stub.calls.some(c => c.name == 'cmd_get_browser_access')")
    sp.page.pump_for(0.2)
    assert sp.page.evaluate("document.getElementById('browser-access-card').hidden") is True
