"""The POS window when the hosted POS cannot be loaded: the program's own offline page, which
says what happened, keeps trying with a growing pause and loads the POS once it answers."""
import re
import time

import pytest

from conftest import FakePos, POS_TITLE, STATUS_TITLE

OUTAGE_LINE = re.compile(r"ERROR korvel_pos: POS could not be loaded from (\S+): (.*); the offline page keeps trying\n")


@pytest.fixture
def pos_down():
    pos = FakePos(start=False)
    yield pos
    pos.close()


def test_a_pos_that_does_not_answer_gets_the_offline_page_until_it_does(desktop, screen, pos_down):
    app = desktop()
    screen.wait_window(POS_TITLE)
    app.wait_for_log("POS could not be loaded")
    expected = ("The POS is not answering", "http://localhost:3002/", "Printing still works", "Retry",
                "Open status window", "Connection refused")
    text = screen.wait_page_text(POS_TITLE, lambda text: all(words in text for words in expected))
    for words in expected:
        assert words in text, text
    screen.screenshot(POS_TITLE, "offline-page")

    # Its own button opens the status window.
    screen.press(POS_TITLE, "Tab", "Tab", "Return")
    screen.wait_window(STATUS_TITLE)

    # Tries at 2 s and 6 s fail (the page then counts down the 8 s to the third): still one log
    # line for the whole outage.
    screen.wait_page_text(POS_TITLE, lambda text: re.search(r"Trying again in [5-8] s", text), timeout=30)
    assert [m.group(1) for m in OUTAGE_LINE.finditer(app.log())] == ["http://localhost:3002"]

    pos_down.start()
    pos_down.wait_reports(1, timeout=30)
    app.wait_for_log("INFO korvel_pos: POS loaded again\n")
    assert len(OUTAGE_LINE.findall(app.log())) == 1
    assert app.proc.poll() is None


def test_a_server_error_gets_the_offline_page_and_a_retry_by_hand(desktop, screen, pos_down):
    pos_down.fail_status = 503
    pos_down.start()
    app = desktop()
    app.wait_for_log("POS could not be loaded")
    assert "The server answered with status 503" in app.log()
    text = screen.wait_page_text(POS_TITLE, lambda text: "The POS server has a problem" in text)
    assert "The POS server has a problem" in text and "503" in text, text

    pos_down.fail_status = None
    screen.press(POS_TITLE, "Tab", "Return")  # Retry
    pos_down.wait_reports(1, timeout=10)
    app.wait_for_log("INFO korvel_pos: POS loaded again\n")


def test_a_frame_or_image_that_fails_inside_the_pos_does_not(desktop, screen, fake_pos):
    fake_pos.next_url = "/framed"
    app = desktop()
    fake_pos.wait_reports(1)
    time.sleep(3)
    assert "Framed POS" in screen.page_text(POS_TITLE)
    assert "POS could not be loaded" not in app.log()
