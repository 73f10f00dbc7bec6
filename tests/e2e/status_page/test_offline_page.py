"""The POS window's offline page (web/offline.html) in headless Chromium against a stub bridge:
what it says for each kind of outage, the tries with a growing pause, and the commands it uses."""
import base64

import pytest

from page_harness import ARTEFACTS

POS_URL = "https://pos.korvel.example/sale?till=3"

# reason sent by the program, the headline, a word the explanation must hold
REASONS = [
    ("offline", "No internet connection", "network cable"),
    ("unreachable", "The POS is not answering", "restarting"),
    ("server-error", "The POS server has a problem", "answered with an error"),
    ("something-new", "The POS is not answering", "restarting"),
]


def outage(reason="unreachable", detail="Could not connect to pos.korvel.example: Connection refused"):
    return {"ok": {"reason": reason, "posUrl": POS_URL, "detail": detail}}


def open_offline(open_page, fake_clock=True, **replies):
    table = {"cmd_get_pos_outage": outage(), "cmd_retry_pos": {"err": "Connection refused"},
             "cmd_show_status": {"ok": None}}
    table.update(replies)
    sp = open_page({"replies": table, "fakeClock": fake_clock}, path="/offline.html")
    sp.page.wait_for("window.__stub.calls.length >= 1")
    sp.page.pump_for(0.1)
    return sp


@pytest.mark.parametrize("reason, headline, word", REASONS, ids=[r[0] for r in REASONS])
def test_says_what_happened_in_plain_words(open_page, reason, headline, word):
    sp = open_offline(open_page, cmd_get_pos_outage=outage(reason, "The server answered with status 503"))
    assert sp.text("headline") == headline
    assert word in sp.text("explain")
    assert sp.text("pos-url") == POS_URL
    assert sp.text("detail") == "The server answered with status 503"
    body = sp.page.evaluate("document.body.innerText")
    assert "Printing still works" in body and "Retry" in body and "Open status window" in body
    assert sp.page.evaluate("document.documentElement.scrollHeight <= innerHeight")


def test_tries_again_with_a_growing_pause_up_to_30_s(open_page):
    sp = open_offline(open_page)
    assert sp.text("next-try") == "Trying again in 2 s"
    tries = []
    for pause in (2000, 4000, 8000, 16000, 30000, 30000, 30000):
        before = len(sp.calls("cmd_retry_pos"))
        sp.advance(pause - 1)
        assert len(sp.calls("cmd_retry_pos")) == before, f"tried before {pause} ms"
        sp.advance(1)
        tries.append(len(sp.calls("cmd_retry_pos")) - before)
    assert tries == [1] * 7
    # After each failed try the page reads the outage again (its reason may have changed).
    assert len(sp.calls("cmd_get_pos_outage")) == 8
    assert {c["name"] for c in sp.calls()} == {"cmd_get_pos_outage", "cmd_retry_pos"}


def test_a_try_that_fails_shows_the_new_reason(open_page):
    sp = open_offline(open_page)
    sp.set_replies("cmd_get_pos_outage", outage("server-error", "The server answered with status 502"))
    sp.advance(2000)
    assert sp.text("headline") == "The POS server has a problem"
    assert sp.text("next-try") == "Trying again in 4 s"


def test_retry_tries_at_once_and_not_twice_while_a_try_runs(open_page):
    sp = open_offline(open_page, cmd_retry_pos={"hold": True})
    sp.click("retry-btn")
    sp.click("retry-btn")
    assert len(sp.calls("cmd_retry_pos")) == 1
    assert sp.page.evaluate("document.getElementById('retry-btn').disabled") is True
    assert sp.text("next-try") == "Trying to reach the POS..."
    # No timer runs while the try is in flight.
    sp.advance(60000)
    assert len(sp.calls("cmd_retry_pos")) == 1
    sp.settle("cmd_retry_pos", False, "Connection refused")
    sp.page.pump_for(0.1)
    assert sp.page.evaluate("document.getElementById('retry-btn').disabled") is False
    # A try by hand counts as one: the pause goes on growing.
    assert sp.text("next-try") == "Trying again in 4 s"


def test_open_status_window_button(open_page):
    sp = open_offline(open_page)
    sp.click("status-btn")
    sp.page.pump_for(0.1)
    assert [(c["name"], c["args"]) for c in sp.calls("cmd_show_status")] == [("cmd_show_status", None)]


def test_without_the_bridge_nothing_is_tried(open_page):
    sp = open_page({"bridge": False, "fakeClock": True}, path="/offline.html")
    sp.advance(60000)
    sp.click("retry-btn")
    assert sp.page.evaluate("window.__stub.calls") == []
    assert sp.text("next-try") == ""


def test_screenshot(open_page):
    sp = open_offline(open_page, fake_clock=False)
    sp.page.call("Emulation.setDeviceMetricsOverride",
                 {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    sp.page.pump_for(0.5)
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    (ARTEFACTS / "offline-page.png").write_bytes(
        base64.b64decode(sp.page.call("Page.captureScreenshot", {"format": "png"})["data"]))
