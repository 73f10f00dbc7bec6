"""The status page's look in headless Chromium: computed styles, hover states and a screenshot."""
import base64
import json
import subprocess

import pytest

from page_harness import ARTEFACTS, LAN_IP, default_replies, status

WHITE = "rgb(255, 255, 255)"
AMBER_GRADIENT = "linear-gradient(135deg, rgb(245, 158, 11), rgb(217, 119, 6))"
CONTENT_WIDTH = "372px"  # 420 wide window less 24 padding on both sides


def white(alpha):
    return f"rgba(255, 255, 255, {alpha})"


def border(width, style, color):
    return {f"border-{side}-{k}": v for side in ("top", "right", "bottom", "left")
            for k, v in (("width", width), ("style", style), ("color", color))}


# CSS selector (first match), pseudo element, expected computed values.
LOOK = [
    ("body", None, {"font-family": '"Segoe UI", system-ui, sans-serif', "background-color": "rgb(5, 11, 24)",
                    "color": "rgb(232, 234, 240)", "min-height": "560px", "padding": "24px", "margin": "0px"}),
    (".logo", None, {"display": "flex", "flex-direction": "row", "align-items": "center", "column-gap": "10px",
                     "margin-bottom": "14px"}),
    (".logo-icon", None, {"width": "36px", "height": "36px", "border-radius": "10px",
                          "background-image": AMBER_GRADIENT, "display": "flex", "align-items": "center",
                          "justify-content": "center", "font-size": "18px", "color": "rgb(69, 26, 3)"}),
    (".logo-text", None, {"font-size": "16px", "font-weight": "700"}),
    (".card", None, {"background-color": white(0.05), **border("1px", "solid", white(0.08)),
                     "border-radius": "16px", "padding": "14px 16px", "margin-bottom": "10px"}),
    (".card-label", None, {"font-size": "10px", "font-weight": "700", "text-transform": "uppercase",
                           "letter-spacing": "1.5px", "color": white(0.35), "margin-bottom": "6px"}),
    (".status-row", None, {"display": "flex", "flex-direction": "row", "align-items": "center",
                           "column-gap": "8px", "font-size": "14px", "font-weight": "600"}),
    ("#printer-dot", None, {"width": "8px", "height": "8px", "border-radius": "50%",
                            "background-color": "rgb(248, 113, 113)"}),
    ("#local-ip", None, {"font-size": "13px", "color": white(0.6), "font-family": "monospace", "margin-top": "0px"}),
    ("#local-ip + .info-value", None, {"font-size": "13px", "color": white(0.6), "font-family": "monospace",
                                       "margin-top": "4px"}),
    ("#last-sync", None, {"font-size": "13px", "color": white(0.6), "font-family": "monospace"}),
    ("#qr-code", None, {"display": "flex", "justify-content": "center", "padding": "8px"}),
    (".toggle-row", None, {"display": "flex", "flex-direction": "row", "align-items": "center",
                           "justify-content": "space-between", "font-size": "13px", "font-weight": "600",
                           "color": white(0.7)}),
    ("#autostart-toggle", None, {"width": "40px", "height": "22px", "border-radius": "11px",
                                 **border("0px", "none", "rgb(0, 0, 0)"), "cursor": "pointer",
                                 "background-color": white(0.15), "transition-property": "background",
                                 "transition-duration": "0.2s"}),
    ("#autostart-toggle", "::after", {"width": "16px", "height": "16px", "border-radius": "50%",
                                      "background-color": WHITE, "position": "absolute", "top": "3px",
                                      "left": "3px", "transform": "none", "transition-property": "transform",
                                      "transition-duration": "0.2s"}),
    ("#open-pos-btn", None, {"width": CONTENT_WIDTH, "padding": "12px", **border("0px", "none", "rgb(69, 26, 3)"),
                             "border-radius": "12px", "font-size": "13px", "font-weight": "700",
                             "cursor": "pointer", "transition-property": "all", "transition-duration": "0.2s",
                             "background-image": AMBER_GRADIENT, "color": "rgb(69, 26, 3)", "opacity": "1",
                             "margin-bottom": "12px"}),
    ("#sync-btn", None, {"width": CONTENT_WIDTH, "padding": "12px", "border-radius": "12px", "font-size": "13px",
                         "font-weight": "700", "cursor": "pointer", "transition-property": "all",
                         "transition-duration": "0.2s", "background-color": "rgba(0, 0, 0, 0)",
                         "background-image": "none", **border("1px", "solid", white(0.12)),
                         "color": white(0.6), "margin-top": "8px"}),
    (".version", None, {"text-align": "center", "font-size": "11px", "color": white(0.2), "margin-top": "8px"}),
]


def computed(page, selector, pseudo, props):
    return page.evaluate(f"""(() => {{
        const s = getComputedStyle(document.querySelector({json.dumps(selector)}), {json.dumps(pseudo)});
        return Object.fromEntries({json.dumps(list(props))}.map(p => [p, s.getPropertyValue(p)]));
    }})()""")


@pytest.fixture
def quiet_page(open_page):
    """The page with a bridge that keeps every call pending: the initial look."""
    sp = open_page({"replies": {name: {"hold": True} for name in default_replies()}})
    sp.page.wait_for("window.__stub.calls.length >= 2")
    return sp


@pytest.mark.parametrize("selector, pseudo, expected", LOOK, ids=[f"{s}{p or ''}" for s, p, _ in LOOK])
def test_computed_look(quiet_page, selector, pseudo, expected):
    assert computed(quiet_page.page, selector, pseudo, expected) == expected


def test_card_labels_are_written_as_words_and_shown_in_capitals(quiet_page):
    labels = quiet_page.page.evaluate(
        "[...document.querySelectorAll('.card-label')].map(e => [e.textContent, e.innerText])")
    assert labels == [[w, w.upper()] for w in ("Printer", "Network", "Pairing QR Code", "Last Sync")]


def test_no_element_has_margin_or_padding_but_those_the_look_gives(quiet_page):
    # Everything else starts from zero and border-box sizing, whatever the browser's defaults.
    # The printer and receipt settings views (hidden here) have a form's spacing of their own.
    boxes = quiet_page.page.evaluate("""[...document.querySelectorAll('html, body, body *')]
      .filter(e => !e.closest('#settings-view') && !e.closest('#receipt-view')).map(e => {
        const s = getComputedStyle(e);
        const name = e.id ? '#' + e.id : (e.className ? '.' + e.className.split(' ')[0] : e.tagName.toLowerCase());
        const sides = (p) => ['top', 'right', 'bottom', 'left'].map(d => s.getPropertyValue(p + '-' + d)).join(' ');
        return [name, s.boxSizing, sides('margin'), sides('padding')];
    })""")
    zero = "0px 0px 0px 0px"
    allowed = {
        "body": (zero, "24px 24px 24px 24px"),
        ".logo": ("0px 0px 14px 0px", zero),
        ".card": ("0px 0px 10px 0px", "14px 16px 14px 16px"),
        ".card-label": ("0px 0px 6px 0px", zero),
        "#open-pos-btn": ("0px 0px 12px 0px", "12px 12px 12px 12px"),
        "#sync-btn": ("8px 0px 0px 0px", "12px 12px 12px 12px"),
        "#qr-code": (zero, "8px 8px 8px 8px"),
        ".version": ("8px 0px 0px 0px", zero),
        ".grid": ("0px 0px 10px 0px", zero),
        ".network-card": ("0px 0px 10px 0px", "14px 16px 14px 16px"),
        ".qr-card": (zero, "14px 16px 14px 16px"),
        ".sync-card": (zero, "14px 16px 14px 16px"),
        "#printer-settings-btn": (zero, "3px 10px 3px 10px"),
    }
    port_line_seen = False
    for name, sizing, margin, padding in boxes:
        assert sizing == "border-box", name
        if name == ".info-value" and margin == "4px 0px 0px 0px":
            port_line_seen = True
            continue
        if name in ("script", "style", "title", "meta", "head"):
            continue
        assert (margin, padding) == allowed.get(name, (zero, zero)), name
    assert port_line_seen


def test_connected_dot_and_switch_on_look(open_page):
    sp = open_page({"replies": default_replies(cmd_get_status={"ok": status(connected=True)},
                                               cmd_get_autostart={"ok": True})})
    sp.page.wait_for("document.getElementById('autostart-toggle').className == 'toggle on'")
    sp.page.pump_for(0.4)  # past the 0.2 s transitions
    assert computed(sp.page, "#printer-dot", None, ["background-color"]) == {"background-color": "rgb(52, 211, 153)"}
    assert computed(sp.page, "#autostart-toggle", None, ["background-color"]) == \
        {"background-color": "rgb(245, 158, 11)"}
    assert computed(sp.page, "#autostart-toggle", "::after", ["transform"]) == \
        {"transform": "matrix(1, 0, 0, 1, 18, 0)"}
    assert computed(sp.page, "#qr-code img", None, ["border-radius", "width", "height"]) == \
        {"border-radius": "8px", "width": "120px", "height": "120px"}


HOVER = [
    ("open-pos-btn", {"opacity": "0.9", "background-image": AMBER_GRADIENT, "color": "rgb(69, 26, 3)"}),
    ("sync-btn", {"background-color": white(0.05), "color": WHITE}),
]


@pytest.mark.parametrize("element_id, expected", HOVER, ids=[h[0] for h in HOVER])
def test_button_hover_with_the_real_pointer(quiet_page, element_id, expected):
    page = quiet_page.page
    x, y = page.evaluate(f"""(() => {{
        const e = document.getElementById({element_id!r});
        e.scrollIntoView({{block: 'center'}});
        const r = e.getBoundingClientRect();
        return [r.x + r.width / 2, r.y + r.height / 2];
    }})()""")
    page.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
    page.wait_for(f"document.getElementById({element_id!r}).matches(':hover')")
    page.pump_for(0.4)
    assert computed(page, f"#{element_id}", None, expected) == expected
    page.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": 1, "y": 1})
    page.pump_for(0.4)
    assert computed(page, f"#{element_id}", None, expected) != expected


def pixel(png, x, y):
    out = subprocess.run(["/usr/bin/convert", str(png), "-format", f"%[pixel:p{{{x},{y}}}]", "info:"],
                         capture_output=True, text=True, check=True).stdout.strip()
    return out


def test_screenshot_with_a_connected_printer(open_page):
    sp = open_page({"replies": default_replies(
        cmd_get_status={"ok": status(connected=True, name="Counter TM-80", paired=True,
                                     last_sync="2025-03-01T09:30:00.123+00:00")},
        cmd_get_autostart={"ok": True})})
    page = sp.page
    page.wait_for("document.querySelector('#qr-code img')?.complete")
    page.pump_for(0.4)
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    window = ARTEFACTS / "status-page-window.png"
    window.write_bytes(base64.b64decode(page.call("Page.captureScreenshot", {"format": "png"})["data"]))
    height = page.evaluate("document.documentElement.scrollHeight")
    whole = ARTEFACTS / "status-page-full.png"
    whole.write_bytes(base64.b64decode(page.call("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": 420, "height": height, "scale": 1}})["data"]))

    dot = page.evaluate("(() => { const r = document.getElementById('printer-dot').getBoundingClientRect();"
                        " return [Math.round(r.x + 4), Math.round(r.y + 4)]; })()")
    toggle = page.evaluate("(() => { const r = document.getElementById('autostart-toggle').getBoundingClientRect();"
                           " return [Math.round(r.x + 6), Math.round(r.y + 11)]; })()")
    assert pixel(whole, 3, 3) == "srgb(5,11,24)"
    assert pixel(whole, *dot) == "srgb(52,211,153)"
    assert pixel(whole, *toggle) == "srgb(245,158,11)"
    # The switch knob, moved to the right end when on.
    assert pixel(whole, toggle[0] + 24, toggle[1]) == "srgb(255,255,255)"
    assert sp.text("printer-status") == "Counter TM-80"


# The window is 420 x 560 and does not scroll: every part of each view must lie inside it,
# with the longest texts the program sends.
LONG_STATUS = status(connected=True, paired=True,
                     name="Counter TM-T88VI receipt printer by the back door",
                     last_sync="2025-03-01T09:30:00.123456789+00:00")
SETTINGS = {"statusQuery": True, "encoding": "CP858", "codePageNumber": 19,
            "encodings": ["utf-8", "CP437", "CP850", "CP852", "CP858", "CP866", "CP1252", "ISO-8859-15"]}
RECEIPT = {"decimals": 2, "decimalMark": ",", "thousands": "apostrophe", "currency": " CHF",
           "currencyPosition": "after", "columns": 42, "wrap": True,
           "header": ["Bahnhofstrasse 112, 8001 Zürich", "MWST CHE-123.456.789", "Tel. 044 123 45 67",
                      "Mo-Fr 9-19, Sa 9-17", "www.example.ch"],
           "footer": ["Umtausch innert 30 Tagen", "Danke!"], "logoWidth": "auto", "logoDither": "diffusion",
           "logo": {"width": 576, "height": 200}}
LONG_ERROR = "Cannot connect to printer at 192.168.100.201:9100: Connection timed out after 5000 ms"

FITS = [
    ("overview-waiting", {name: {"hold": True} for name in default_replies()}, []),
    ("overview", default_replies(cmd_get_status={"ok": LONG_STATUS}, cmd_get_autostart={"ok": True}), []),
    ("settings", default_replies(cmd_get_status={"ok": LONG_STATUS}, cmd_get_printer_settings={"ok": SETTINGS},
                                 cmd_test_print={"err": LONG_ERROR},
                                 cmd_set_printer_config={"err": LONG_ERROR}),
     ["printer-settings-btn", "test-print-btn", "printer-save-btn"]),
    ("settings-older-program", default_replies(cmd_get_status={"ok": LONG_STATUS}), ["printer-settings-btn"]),
    ("settings-network-and-printer-list",
     default_replies(cmd_get_status={"ok": LONG_STATUS}, cmd_get_printer_settings={"ok": SETTINGS},
                     cmd_list_printers={"ok": [{"connectionType": "usb", "address": "/dev/usb/lp0",
                                                "label": "Epson TM-T20III on USB"}]},
                     cmd_get_serial_line={"ok": {"baud": 9600, "flow": "none"}},
                     cmd_test_print={"err": LONG_ERROR}, cmd_set_printer_config={"err": LONG_ERROR}),
     ["printer-settings-btn", "test-print-btn", "printer-save-btn"]),
    ("settings-printer-list-and-browser-access",
     default_replies(cmd_get_status={"ok": LONG_STATUS}, cmd_get_printer_settings={"ok": SETTINGS},
                     cmd_list_printers={"ok": [{"connectionType": "usb", "address": "/dev/usb/lp0",
                                                "label": "Epson TM-T20III on USB"}]},
                     cmd_get_serial_line={"ok": {"baud": 9600, "flow": "none"}},
                     cmd_test_print={"err": LONG_ERROR}, cmd_set_printer_config={"err": LONG_ERROR},
                     cmd_get_browser_access={"ok": {
                         "origin": "https://pos.korvel.example", "command": "sudo korvel-pos browser-access allow",
                         "browsers": [{"browser": n, "inPlace": False, "location": "", "note": ""}
                                      for n in ("Chromium", "Google Chrome", "Microsoft Edge")]}}),
     ["printer-settings-btn", "test-print-btn", "printer-save-btn"]),
    ("settings-serial-printer",
     default_replies(cmd_get_status={"ok": status(connected=True, paired=True, printerConfig={
         "connectionType": "serial", "paperWidth": 80, "printerAddress": "/dev/ttyUSB0"})},
         cmd_get_printer_settings={"ok": SETTINGS}, cmd_get_serial_line={"ok": {"baud": 115200, "flow": "xon-xoff"}},
         cmd_list_printers={"ok": [
             {"connectionType": "usb", "address": "/dev/usb/lp0", "label": "Epson TM-T20III on USB"},
             {"connectionType": "serial", "address": "/dev/ttyUSB0", "label": "Serial port /dev/ttyUSB0"}]},
         cmd_test_print={"err": LONG_ERROR}, cmd_set_serial_line={"ok": "Printer settings saved"},
         cmd_set_printer_config={"err": LONG_ERROR}),
     ["printer-settings-btn", "test-print-btn", "printer-save-btn"]),
    ("settings-browser-access", default_replies(
        cmd_get_status={"ok": LONG_STATUS}, cmd_get_printer_settings={"ok": SETTINGS},
        cmd_test_print={"err": LONG_ERROR}, cmd_set_printer_config={"err": LONG_ERROR},
        cmd_get_browser_access={"ok": {
            "origin": "https://pos.korvel.example", "command": "sudo korvel-pos browser-access allow",
            "browsers": [{"browser": n, "inPlace": n != "Chromium", "location": "", "note": ""}
                         for n in ("Chromium", "Google Chrome", "Microsoft Edge")]}}),
     ["printer-settings-btn", "test-print-btn", "printer-save-btn"]),
    ("preview", default_replies(cmd_get_status={"ok": LONG_STATUS}, cmd_get_printer_settings={"ok": SETTINGS},
                                cmd_preview_test_receipt={"err": LONG_ERROR}),
     ["printer-settings-btn", "preview-btn"]),
    ("receipt", default_replies(cmd_get_status={"ok": LONG_STATUS}, cmd_get_printer_settings={"ok": SETTINGS},
                                cmd_get_receipt_settings={"ok": RECEIPT},
                                cmd_set_receipt_settings={"err": "Receipt settings not saved: " + LONG_ERROR}),
     ["printer-settings-btn", "receipt-settings-btn", "receipt-save-btn"]),
]


@pytest.mark.parametrize("name, replies, clicks", FITS, ids=[f[0] for f in FITS])
def test_every_part_fits_the_window(open_page, name, replies, clicks):
    sp = open_page({"replies": replies})
    page = sp.page
    if "cmd_get_status" in replies and "ok" in replies["cmd_get_status"]:
        page.wait_for("document.querySelector('#qr-code img')?.complete")
    for element_id in clicks:
        sp.click(element_id)
        page.pump_for(0.3)
    page.pump_for(0.4)
    outside = page.evaluate("""[...document.querySelectorAll('body *')].filter(e => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && e.tagName !== 'OPTION';
      }).filter(e => {
        const r = e.getBoundingClientRect();
        return r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth;
      }).map(e => (e.id || e.className || e.tagName) + ' ' + JSON.stringify(e.getBoundingClientRect()))""")
    assert page.evaluate("[innerWidth, innerHeight]") == [420, 560]
    assert outside == []
    assert page.evaluate("document.documentElement.scrollHeight") <= 560
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    (ARTEFACTS / f"status-page-fit-{name}.png").write_bytes(
        base64.b64decode(page.call("Page.captureScreenshot", {"format": "png"})["data"]))
