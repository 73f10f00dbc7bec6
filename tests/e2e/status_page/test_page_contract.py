"""What the shell relies on when it serves web/index.html under its content security policy.

The shell hashes the bytes between the one `<script>` and its `</script>` at build time and
fills a fresh nonce into the one style element on every serve; a `style="..."` attribute, a
second script or any file of its own would be blocked by that policy.
"""
from html.parser import HTMLParser

import pytest

from page_harness import NONCE_TOKEN, PAGE, PAGES

BOTH = pytest.mark.parametrize("page", list(PAGES.values()), ids=[p.name for p in PAGES.values()])


class Collector(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []  # (tag, attributes)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, attrs))

    handle_startendtag = handle_starttag


def parsed(page=PAGE):
    c = Collector()
    c.feed(page.read_bytes().decode("utf-8"))  # the page must be UTF-8: the title has an em dash
    return c.tags


@BOTH
def test_one_bare_script_and_one_nonced_style(page):
    tags = parsed(page)
    assert [attrs for tag, attrs in tags if tag == "script"] == [[]]
    assert [attrs for tag, attrs in tags if tag == "style"] == [[("nonce", NONCE_TOKEN)]]
    raw = page.read_text(encoding="utf-8")
    # The shell finds the script by these exact markers and replaces every token occurrence.
    assert raw.count("<script>") == 1 and raw.count("</script>") == 1
    assert raw.count(NONCE_TOKEN) == 1


@BOTH
def test_no_inline_style_attributes_handlers_or_outside_files(page):
    for tag, attrs in parsed(page):
        names = {name for name, _ in attrs}
        assert "style" not in names, tag
        assert not any(name.startswith("on") for name in names), (tag, attrs)  # blocked by the script hash
        if tag != "a":
            assert not names & {"src", "href", "srcset", "action", "data"}, (tag, attrs)
    assert "@import" not in page.read_text(encoding="utf-8")


def test_declares_its_charset_and_title():
    tags = parsed()
    assert ("meta", [("charset", "utf-8")]) in tags
    raw = PAGE.read_text(encoding="utf-8")
    assert "<title>Korvel POS — Status</title>" in raw
