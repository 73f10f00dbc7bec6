"""`korvel-pos sync` against a fake cloud API on loopback, with the real binary and sqlite3."""
import datetime
import re
import socket
import time

import pytest

from clouds import FakeCloud, RawCloud

NO_PROXY = {"NO_PROXY": "*", "no_proxy": "*"}
RFC3339_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00")


@pytest.fixture
def cloud():
    fake = FakeCloud()
    yield fake
    fake.close()


def paired(korvel, base_url, shop_id="shop-1", token="tok-1"):
    app = korvel(env_extra={"CLOUD_API_URL": base_url, **NO_PROXY})
    result = app.run("pair", "--shop-id", shop_id, stdin=token + "\n")
    assert (result.returncode, result.stdout) == (0, "Paired successfully\n"), result.stderr
    return app


def sync_ok(app, count):
    result = app.run("sync")
    assert (result.returncode, result.stdout) == (0, f"Synced {count} entries\n"), result.stderr
    assert f"INFO korvel_pos::database::sync: Synced {count} stock entries from cloud" in result.stderr
    return result


def sync_fails(app):
    result = app.run("sync")
    assert result.returncode == 1 and result.stdout == "", (result.stdout, result.stderr)
    return result.stderr.splitlines()[-1]


def rows(app):
    return app.sql("SELECT quote(id), quote(org_id), quote(product_id), quote(shop_id), quote(warehouse_id), "
                   "quote(unique_key), quote(quantity), quote(remaining_quantity), quote(buy_price), "
                   "quote(sell_price), quote(max_discount), quote(currency_code), quote(condition_grade), "
                   "quote(status), quote(source), updated_at FROM stock_entries ORDER BY id").splitlines()


def last_sync_at(app):
    return app.sql("SELECT value FROM sync_meta WHERE key = 'last_sync_at'").strip()


def assert_recent_utc(text):
    assert RFC3339_UTC.fullmatch(text), text
    when = datetime.datetime.fromisoformat(text)
    assert when.utcoffset() == datetime.timedelta(0)
    age = datetime.datetime.now(datetime.timezone.utc) - when
    assert datetime.timedelta(seconds=-5) < age < datetime.timedelta(minutes=5), text


@pytest.mark.parametrize("base_path, shop_id, path", [
    ("/v1", "shop-1", "/v1/inventory/shops/shop-1/available?limit=500"),
    ("/v1/", "shop-1", "/v1//inventory/shops/shop-1/available?limit=500"),
    ("/v1", "a/b?c", "/v1/inventory/shops/a%2Fb%3Fc/available?limit=500"),
    ("", "a b#c%d&e=f", "/inventory/shops/a%20b%23c%25d&e=f/available?limit=500"),
    ("/v1", "..", "/v1/inventory/shops/%2E%2E/available?limit=500"),
])
def test_the_request_line_and_header(korvel, cloud, base_path, shop_id, path):
    app = paired(korvel, cloud.url(base_path), shop_id=shop_id, token="tok-secret-1")
    result = sync_ok(app, 0)
    assert len(cloud.requests) == 1
    request = cloud.requests[0]
    assert request["line"] == f"GET {path} HTTP/1.1"
    assert [value for name, value in request["headers"] if name.lower() == "authorization"] == ["Bearer tok-secret-1"]
    assert "tok-secret-1" not in result.stderr


ENTRIES = [
    {"id": "e1", "orgId": "org", "productId": "p1", "shopId": "entry-shop", "warehouseId": "w1", "uniqueKey": "u1",
     "sellPrice": 199.99, "maxDiscount": 10, "conditionGrade": "A", "status": "available", "source": "trade-in",
     "quantity": 5, "currency": "EUR"},
    {"id": "e2"},
]
ENTRY_ROWS = [
    "'e1'|'org'|'p1'|'entry-shop'|'w1'|'u1'|NULL|NULL|NULL|199.99|10.0|NULL|'A'|'available'|'trade-in'",
    "'e2'|''|''|''|NULL|NULL|NULL|NULL|NULL|0.0|0.0|NULL|NULL|'available'|NULL",
]


@pytest.mark.parametrize("body, content_type", [
    ({"data": {"data": ENTRIES, "total": 2}, "ok": True}, "application/json"),
    ({"data": ENTRIES, "page": 1}, "text/plain"),
])
def test_both_response_shapes_store_the_entries(korvel, cloud, body, content_type):
    app = paired(korvel, cloud.url(), shop_id="paired-shop")
    cloud.answer(body, type=content_type)
    sync_ok(app, 2)
    stored = rows(app)
    stamp = last_sync_at(app)
    assert_recent_utc(stamp)
    assert stored == [f"{row}|{stamp}" for row in ENTRY_ROWS]


@pytest.mark.parametrize("body", [
    [{"id": "bare-array"}], {}, {"data": {}}, {"data": None}, {"data": "[]"}, {"data": {"data": {"id": "x"}}},
    {"data": {"items": [{"id": "x"}]}}, {"items": [{"id": "x"}]}, {"Data": [{"id": "x"}]}, None, "text", 42,
])
def test_other_shapes_store_nothing_but_record_the_time(korvel, cloud, body):
    app = paired(korvel, cloud.url())
    cloud.answer(body)
    sync_ok(app, 0)
    assert app.sql("SELECT count(*) FROM stock_entries").strip() == "0"
    assert_recent_utc(last_sync_at(app))


def test_unusable_entries_are_skipped_and_duplicates_counted(korvel, cloud):
    app = paired(korvel, cloud.url())
    cloud.answer({"data": [
        {"orgId": "no id"}, {"id": ""}, {"id": 42}, {"id": None}, "e-string", 7, None, [{"id": "in-array"}],
        {"id": "text-price", "sellPrice": "12.50", "maxDiscount": "5"},
        {"id": "twice", "productId": "first", "sellPrice": 1, "status": "available"},
        {"id": "twice", "productId": "second", "sellPrice": 2, "status": "reserved"},
    ]})
    sync_ok(app, 3)
    assert app.sql("SELECT id, product_id, sell_price, max_discount, status FROM stock_entries ORDER BY id")\
        .splitlines() == ["text-price||0.0|0.0|available", "twice|first|2.0|0.0|reserved"]


def test_a_later_sync_keeps_first_insert_columns_and_unlisted_rows(korvel, cloud):
    app = paired(korvel, cloud.url())
    cloud.answer({"data": [
        {"id": "a", "orgId": "o1", "productId": "p1", "shopId": "s1", "warehouseId": "w1", "uniqueKey": "u1",
         "sellPrice": 10, "maxDiscount": 1, "conditionGrade": "A", "status": "available", "source": "x"},
        {"id": "b", "productId": "pb", "sellPrice": 5},
    ]})
    sync_ok(app, 2)
    first = last_sync_at(app)
    b_before = app.sql("SELECT * FROM stock_entries WHERE id = 'b'")

    cloud.answer({"data": {"data": [
        {"id": "a", "orgId": "o2", "productId": "p2", "shopId": "s2", "warehouseId": "w2", "uniqueKey": "u2",
         "sellPrice": 20.5, "maxDiscount": 2, "conditionGrade": "B", "status": "sold", "source": "y"},
        {"id": "c", "sellPrice": 7},
    ]}})
    sync_ok(app, 2)
    second = last_sync_at(app)
    assert second != first
    assert rows(app) == [
        f"'a'|'o1'|'p1'|'s1'|'w1'|'u1'|NULL|NULL|NULL|20.5|2.0|NULL|'A'|'sold'|'x'|{second}",
        f"'b'|''|'pb'|''|NULL|NULL|NULL|NULL|NULL|5.0|0.0|NULL|NULL|'available'|NULL|{first}",
        f"'c'|''|''|''|NULL|NULL|NULL|NULL|NULL|7.0|0.0|NULL|NULL|'available'|NULL|{second}",
    ]
    assert app.sql("SELECT * FROM stock_entries WHERE id = 'b'") == b_before


@pytest.mark.parametrize("status, reason, extra, text", [
    (401, "Go Away", {}, "Sync API returned 401 Unauthorized"),
    (404, None, {}, "Sync API returned 404 Not Found"),
    (500, None, {}, "Sync API returned 500 Internal Server Error"),
    (503, None, {}, "Sync API returned 503 Service Unavailable"),
    (302, None, {"Location": "/elsewhere"}, "Sync API returned 302 Found"),
])
def test_error_statuses_change_nothing(korvel, cloud, status, reason, extra, text):
    app = paired(korvel, cloud.url())
    cloud.answer({"data": [{"id": "kept", "sellPrice": 3}]})
    sync_ok(app, 1)
    before = (rows(app), last_sync_at(app))

    cloud.answer({"data": [{"id": "new", "sellPrice": 4}], "error": "nope"}, status=status, reason=reason,
                 headers=extra)
    assert sync_fails(app) == text
    assert (rows(app), last_sync_at(app)) == before
    assert len(cloud.requests) == 2, "a redirect was followed"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("case", ["closed port", "not a url", "no scheme", "not json", "empty body", "truncated"])
def test_fetch_and_parse_failures(korvel, cloud, case):
    base = {"closed port": f"http://127.0.0.1:{closed_port()}/v1", "not a url": "http://exa mple/v1",
            "no scheme": f"127.0.0.1:{cloud.server.server_address[1]}/v1"}.get(case, cloud.url())
    app = paired(korvel, base)
    cloud.answer({"not json": b"<html>Service</html>", "empty body": b"",
                  "truncated": b'{"data": [{"id": "a"}'}.get(case, b"{}"))
    text = sync_fails(app)
    prefix = "Sync parse failed: " if case in ("not json", "empty body", "truncated") else "Sync fetch failed: "
    assert text.startswith(prefix) and len(text) > len(prefix), text
    assert app.sql("SELECT count(*) FROM sync_meta WHERE key = 'last_sync_at'").strip() == "0"


def test_unpaired(korvel, cloud, home):
    app = korvel(env_extra={"CLOUD_API_URL": cloud.url(), **NO_PROXY})
    assert sync_fails(app) == "Not paired yet"
    # Without a store nothing could be loaded, so the pairing check answers first.
    blocker = home / "blocked"
    blocker.write_text("a file where the data folder should be")
    app = korvel(env_extra={"CLOUD_API_URL": cloud.url(), "XDG_DATA_HOME": str(blocker), **NO_PROXY})
    assert sync_fails(app) == "Not paired yet"
    assert cloud.requests == []


@pytest.mark.parametrize("args", [["now"], ["--shop-id", "s"]])
def test_sync_takes_no_arguments(korvel, args):
    result = korvel().run("sync", *args)
    assert result.returncode == 2 and result.stderr.startswith("korvel-pos: ")


@pytest.mark.parametrize("reply, hold, text", [
    # The status is the answer as soon as its header is in, whatever the body does.
    (b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n", True, "Sync API returned 401 Unauthorized"),
    (b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"err", False, "Sync API returned 401 Unauthorized"),
    pytest.param(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\n",
                 True, "Sync API returned 503 Service Unavailable",
                 marks=pytest.mark.not_under_wine("its WinHTTP refuses an interim 100 reply; Windows' passes over it")),
    # A 2xx reply whose body is cut short is a body that cannot be read.
    (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\": ", False, "Sync parse failed: "),
])
def test_a_reply_is_judged_by_its_header(korvel, reply, hold, text):
    cloud = RawCloud(reply, hold)
    try:
        app = paired(korvel, cloud.url())
        started = time.monotonic()
        line = sync_fails(app)
        assert line.startswith(text) and (line == text or len(line) > len(text)), line
        assert time.monotonic() - started < 10, "the sync waited for a body it does not read"
    finally:
        cloud.close()


@pytest.mark.parametrize("framing", ["declared length", "read to the close"])
def test_a_reply_body_over_the_cap_fails_the_fetch(korvel, framing):
    # A page of 500 entries is well under a megabyte; 16 MiB is the cap.
    body = b'{"data": [' + b'{"id": "x"},' * (16 * 1024 * 1024 // 12) + b'{"id": "y"}]}'
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
            (f"Content-Length: {len(body)}\r\n".encode() if framing == "declared length" else b"Connection: close\r\n"))
    cloud = RawCloud(head + b"\r\n" + body, hold=False)
    try:
        app = paired(korvel, cloud.url())
        assert sync_fails(app) == "Sync fetch failed: the reply body is larger than 16 MiB"
        assert rows(app) == [] and last_sync_at(app) == ""
    finally:
        cloud.close()


@pytest.mark.parametrize("base, refused", [
    ("http://192.0.2.10/v1", True),
    ("http://cloud.example/v1", True),
    ("http://localhost.evil.example:8080/v1", True),
    ("http://127.0.0.1:{port}/v1", False),
    ("http://localhost:{port}/v1", False),
])
def test_plain_http_leaves_the_till_only_on_loopback(korvel, cloud, base, refused):
    app = paired(korvel, base.format(port=cloud.server.server_address[1]))
    if refused:
        text = sync_fails(app)
        assert text.startswith("Sync fetch failed: refusing plain http to '"), text
        assert "clear text" in text and "https" in text, text
        assert cloud.requests == []
    else:
        sync_ok(app, 0)
