"""Fixtures of the status page tests: one Chromium and one page server per session, and
open_page(config) for a tab showing the page with a stub bridge (see page_harness)."""
import pytest

from cdp import Browser
from page_harness import ARTEFACTS, PageServer, StatusPage


@pytest.fixture(scope="session")
def browser():
    b = Browser(ARTEFACTS)
    yield b
    b.close()


@pytest.fixture(scope="session")
def page_server():
    s = PageServer()
    yield s
    s.close()


@pytest.fixture
def open_page(browser, page_server):
    """open_page(config, qr="image"|"broken") -> StatusPage; closed after the test, which
    also fails on any uncaught page exception or policy violation."""
    opened = []

    def open_(config, qr="image", path="/index.html"):
        sp = StatusPage(browser, page_server, config, qr, path)
        opened.append(sp)
        return sp

    yield open_
    for sp in opened:
        try:
            assert sp.exceptions() == [], "uncaught exceptions in the page"
            assert sp.violations() == [], "content security policy violations"
        finally:
            sp.close()
