/*
 * Checks the stock sync from its pure helpers up to the whole command: time text, request URL,
 * HTTP phrases, storing a reply in SQLite, and fetching over real loopback sockets. The store
 * tests go through a fixture that opens a database of its own for each test and reads tables back
 * as text, so a whole row is compared with one string. The command tests build an AppState and a
 * database handle, run the coroutine on a runtime with one worker and one blocking thread, and
 * look at both the answer and the state left behind. Network failures come from listeners that
 * stay silent, are full or are already closed, so no outside server is needed.
 */
#include "sync/sync.hpp"

#include "runtime/log.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <stdexcept>

namespace korvel::sync {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// --- sync time -------------------------------------------------------------------

TEST(SyncTime, FewestExactFractionDigitsAndTheUtcOffset) {
    using std::chrono::nanoseconds;
    using std::chrono::sys_days;
    struct Case {
        sys_days day;
        nanoseconds since_midnight;
        const char* text;
    };
    using namespace std::chrono;
    // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing. 120ms gives
    // ".120", while 100ns needs all nine digits, ".000000100", because six would round it away.
    // Zeros inside the chosen group stay.
    const Case cases[] = {
        {sys_days{1970y / 1 / 1}, 0ns, "1970-01-01T00:00:00+00:00"},
        {sys_days{2024y / 2 / 29}, 23h + 59min + 59s, "2024-02-29T23:59:59+00:00"},
        {sys_days{2024y / 3 / 5}, 7h + 8min + 9s + 120ms, "2024-03-05T07:08:09.120+00:00"},
        {sys_days{2024y / 3 / 5}, 7h + 8min + 9s + 1ms, "2024-03-05T07:08:09.001+00:00"},
        {sys_days{2024y / 3 / 5}, 7h + 8min + 9s + 123456us, "2024-03-05T07:08:09.123456+00:00"},
        {sys_days{2024y / 3 / 5}, 7h + 8min + 9s + 1us, "2024-03-05T07:08:09.000001+00:00"},
        {sys_days{2024y / 3 / 5}, 7h + 8min + 9s + 123456789ns, "2024-03-05T07:08:09.123456789+00:00"},
        {sys_days{2024y / 3 / 5}, 7h + 8min + 9s + 1ns, "2024-03-05T07:08:09.000000001+00:00"},
        {sys_days{2024y / 3 / 5}, 7h + 8min + 9s + 100ns, "2024-03-05T07:08:09.000000100+00:00"},
        {sys_days{2099y / 12 / 31}, 23h + 59min + 59s + 999999999ns, "2099-12-31T23:59:59.999999999+00:00"},
    };
    // A sys_days plus nanoseconds is a sys_time in nanoseconds, so the sum reaches
    // format_sync_time with its full precision.
    for (const auto& c : cases) EXPECT_EQ(format_sync_time(c.day + c.since_midnight), c.text);
}

// The text of now, read back field by field, lies between the clock readings around it.
TEST(SyncTime, NowParsesBackToTheCurrentUtcTime) {
    using namespace std::chrono;
    // Both clock readings are cast to nanoseconds, the unit of the time parsed below, so the
    // comparisons at the end lose no digits.
    auto before = time_point_cast<nanoseconds>(system_clock::now());
    auto text = sync_time_now();
    auto after = time_point_cast<nanoseconds>(system_clock::now());

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    // The %n at the end stores how many characters were read but does not count as a conversion,
    // hence 6 and not 7. For "2024-03-05T07:08:09" consumed is 19, the place where the fraction or
    // the offset begins.
    ASSERT_EQ(
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed),
        6)
        << text;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    ASSERT_TRUE(rest.ends_with("+00:00")) << text;
    // The 6 is the length of "+00:00". The assertion before it guarantees that the suffix is
    // there, so the subtraction cannot wrap round.
    std::string fraction = rest.substr(0, rest.size() - 6);
    if (!fraction.empty()) {
        ASSERT_EQ(fraction[0], '.') << text;
        fraction.erase(0, 1);
        ASSERT_TRUE(fraction.size() == 3 || fraction.size() == 6 || fraction.size() == 9) << text;
        ASSERT_EQ(fraction.find_first_not_of("0123456789"), std::string::npos) << text;
        // The fewest digits that are exact: dropping the last three would lose a non-zero digit
        // (".120" is right; ".120000" is not).
        ASSERT_NE(fraction.substr(fraction.size() - 3), "000") << "a shorter fraction would be exact: " << text;
    }
    // The digits are padded on the right to nine, which turns the fraction into nanoseconds: "120"
    // becomes "120000000", that is 120ms. Unpadded it would be read as 120ns. With no fraction the
    // result is nine zeros, which stoll reads as 0.
    std::string nanos = fraction;
    nanos.resize(9, '0');
    auto parsed = sys_days{year_month_day{std::chrono::year{year}, std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))}} +
                  hours{hour} + minutes{minute} + seconds{second} + nanoseconds{std::stoll(nanos)};
    // The lower bound also guards precision: a text cut to whole milliseconds would usually fall
    // before the first reading and fail here.
    EXPECT_LE(before, parsed) << text;
    EXPECT_LE(parsed, after) << text;
}

// --- request URL -------------------------------------------------------------------

TEST(StockUrl, TheShopIdentifierStaysOneSegmentAndTheBaseIsJoinedAsText) {
    struct Case {
        const char* base;
        const char* shop;
        const char* url;
    };
    // The base is not normalised, so a trailing slash yields "//". In the shop, whatever would end
    // or split the segment is percent-encoded, and so is "%" itself, which means a shop is never
    // taken as already encoded. Bytes above ASCII are encoded one by one, as the two bytes of é in
    // "caf%C3%A9". "." and ".." are encoded because a path gives them a meaning of their own;
    // "..." has none and stays. An empty shop leaves an empty segment.
    const Case cases[] = {
        {"http://h/v1", "shop-1", "http://h/v1/inventory/shops/shop-1/available?limit=500"},
        {"http://h/v1/", "shop-1", "http://h/v1//inventory/shops/shop-1/available?limit=500"},
        {"http://h", "a/b?c", "http://h/inventory/shops/a%2Fb%3Fc/available?limit=500"},
        {"http://h", "a b#c%d", "http://h/inventory/shops/a%20b%23c%25d/available?limit=500"},
        {"http://h", "x\\y\"<>`{}[]|^",
         "http://h/inventory/shops/x%5Cy%22%3C%3E%60%7B%7D%5B%5D%7C%5E/available?limit=500"},
        {"http://h", "tab\tnl\n\x7f", "http://h/inventory/shops/tab%09nl%0A%7F/available?limit=500"},
        {"http://h", "caf\xc3\xa9", "http://h/inventory/shops/caf%C3%A9/available?limit=500"},
        {"http://h",
         "a.b-c_d~e:f@g!$&'()*+,;=", "http://h/inventory/shops/a.b-c_d~e:f@g!$&'()*+,;=/available?limit=500"},
        {"http://h", "..", "http://h/inventory/shops/%2E%2E/available?limit=500"},
        {"http://h", ".", "http://h/inventory/shops/%2E/available?limit=500"},
        {"http://h", "...", "http://h/inventory/shops/.../available?limit=500"},
        {"http://h", "", "http://h/inventory/shops//available?limit=500"},
        {"", "s", "/inventory/shops/s/available?limit=500"},
    };
    for (const auto& c : cases) EXPECT_EQ(stock_url(c.base, c.shop), c.url) << c.shop;
}

TEST(ReasonPhrase, StandardPhrases) {
    EXPECT_EQ(reason_phrase(401), "Unauthorized");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(500), "Internal Server Error");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(301), "Moved Permanently");
    // 599 lies in the range of HTTP codes but is not registered, so it takes the same text as
    // nonsense codes.
    EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

// The phrases come from Beast: every registered code keeps the phrase the sync has always
// written into "Sync API returned <code> <phrase>", and every other code stays unknown.
TEST(ReasonPhrase, EveryCodeKeepsItsPhrase) {
    // Serves as the whole expected table: the loop below looks up each three-digit code here and
    // takes a missing key to mean the unknown text. A phrase that changes with the library
    // therefore shows up as a failure.
    const std::map<long, std::string_view> registered = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // These lie outside the three-digit range. 4096 + 200 has the same low 12 bits as 200, so a
    // conversion that dropped the higher bits would wrongly answer "OK".
    for (long code : {-1L, 0L, 99L, 1000L, 4096L + 200L})
        EXPECT_EQ(reason_phrase(code), "<unknown status code>") << code;
    // Walks the gaps as well as the entries: 306, for example, has no row above and must come out
    // as unknown.
    for (long code = 100; code < 1000; ++code) {
        auto known = registered.find(code);
        EXPECT_EQ(reason_phrase(code), known == registered.end() ? "<unknown status code>" : known->second) << code;
    }
}

// --- store -------------------------------------------------------------------------

class Store : public testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the temporary home is in place
    // before open() runs and outlives the fixture's handle on the database. Swapping the two lines
    // would break that.
    TempHome home;
    db::DbHandle db = open();

    static db::DbHandle open() {
        auto connection = db::open_database();
        EXPECT_TRUE(connection) << connection.error();
        return std::make_shared<db::Database>(std::move(*connection));
    }

    // Two results are nested here: the outer one tells whether the job got the connection, the
    // inner one whether the SQL succeeded, and both must hold. A failed ASSERT in this helper
    // marks the test as failed but only leaves the helper, not the calling test.
    void exec(const char* sql) {
        auto ok = db->with_connection([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(ok && *ok) << sql;
    }

    // Rows as text, one per row, values through SQL's quote() so that types show.
    std::string rows(const char* sql) {
        // Only column 0 is read, so a query for several columns must join them itself, as
        // entry_rows() does. Each row ends in a newline and no rows give an empty string.
        return db
            ->with_connection([&](db::Connection& c) {
                std::string out;
                auto stmt = c.prepare(sql);
                EXPECT_TRUE(stmt) << stmt.error();
                while (stmt->step().value_or(false)) out += stmt->column_text(0) + "\n";
                return out;
            })
            .value();
    }

    // quote() keeps NULL apart from '' and the number 12.5 apart from the text '12.5'. It is also
    // needed for the joining, since || with a NULL operand would make the whole row NULL. Ordering
    // by rowid lists the rows as they were first inserted.
    std::string entry_rows() {
        return rows(
            "SELECT quote(id)||' '||quote(org_id)||' '||quote(product_id)||' '||quote(shop_id)||' '||"
            "quote(warehouse_id)||' '||quote(unique_key)||' '||quote(quantity)||' '||quote(remaining_quantity)||' '||"
            "quote(buy_price)||' '||quote(sell_price)||' '||quote(max_discount)||' '||quote(currency_code)||' '||"
            "quote(condition_grade)||' '||quote(status)||' '||quote(source)||' '||quote(updated_at) "
            "FROM stock_entries ORDER BY rowid");
    }

    // Gives an empty string when no sync has been recorded, otherwise the time and a newline; that
    // is why callers compare with the time plus "\n".
    std::string last_sync_at() { return rows("SELECT value FROM sync_meta WHERE key = 'last_sync_at'"); }

    static std::vector<json> list(const char* text) { return json::parse(text).get<std::vector<json>>(); }
};

// Two different times, one with a fraction and one without, so that updated_at and last_sync_at
// reveal which of two syncs wrote them.
constexpr const char* k_t1 = "2025-01-02T03:04:05.678+00:00";
constexpr const char* k_t2 = "2025-01-02T04:00:00+00:00";

TEST_F(Store, MembersOfTheWrongTypeTakeTheirFallbacks) {
    struct Case {
        const char* entry;
        const char* row;
    };
    // A member that is absent, null or of the wrong type is treated alike: org, product and shop
    // become '', status becomes 'available', the two amounts 0.0, and warehouse, unique key, grade
    // and source NULL. An empty string is a proper text, so status "" stays ''. Integers are
    // stored as reals, 3 as 3.0, and 18446744073709551615, too large for a signed 64-bit column
    // value, as about 1.8e19. Quantities, buy price and currency are NULL throughout because the
    // sync does not fill them.
    const Case cases[] = {
        {R"({"id":"full","orgId":"o","productId":"p","shopId":"s","warehouseId":"w","uniqueKey":"u",
             "sellPrice":12.5,"maxDiscount":3,"conditionGrade":"A","status":"sold","source":"cloud","extra":1})",
         "'full' 'o' 'p' 's' 'w' 'u' NULL NULL NULL 12.5 3.0 NULL 'A' 'sold' 'cloud' '2025-01-02T03:04:05.678+00:00'"},
        {R"({"id":"bare"})",
         "'bare' '' '' '' NULL NULL NULL NULL NULL 0.0 0.0 NULL NULL 'available' NULL '2025-01-02T03:04:05.678+00:00'"},
        {R"({"id":"text-price","sellPrice":"12.5","maxDiscount":"1"})",
         "'text-price' '' '' '' NULL NULL NULL NULL NULL 0.0 0.0 NULL NULL 'available' NULL "
         "'2025-01-02T03:04:05.678+00:00'"},
        {R"({"id":"nulls","orgId":null,"productId":null,"shopId":null,"warehouseId":null,"uniqueKey":null,
             "sellPrice":null,"maxDiscount":null,"conditionGrade":null,"status":null,"source":null})",
         "'nulls' '' '' '' NULL NULL NULL NULL NULL 0.0 0.0 NULL NULL 'available' NULL "
         "'2025-01-02T03:04:05.678+00:00'"},
        {R"({"id":"odd-types","orgId":7,"productId":true,"shopId":["s"],"warehouseId":{"id":"w"},"uniqueKey":1.5,
             "sellPrice":true,"maxDiscount":[1],"conditionGrade":false,"status":3,"source":{}})",
         "'odd-types' '' '' '' NULL NULL NULL NULL NULL 0.0 0.0 NULL NULL 'available' NULL "
         "'2025-01-02T03:04:05.678+00:00'"},
        {R"({"id":"numbers","sellPrice":-4,"maxDiscount":18446744073709551615})",
         "'numbers' '' '' '' NULL NULL NULL NULL NULL -4.0 1.84467440737095516156e+19 NULL NULL 'available' NULL "
         "'2025-01-02T03:04:05.678+00:00'"},
        {R"({"id":"empty texts","orgId":"","status":""})",
         "'empty texts' '' '' '' NULL NULL NULL NULL NULL 0.0 0.0 NULL NULL '' NULL '2025-01-02T03:04:05.678+00:00'"},
    };
    for (const auto& c : cases) {
        // entry_rows() reads the whole table, so the row of the previous case has to go first.
        exec("DELETE FROM stock_entries");
        std::vector<json> entries{json::parse(c.entry)};
        EXPECT_EQ(store_stock_entries(entries, k_t1, db), Result<size_t>(1)) << c.entry;
        EXPECT_EQ(entry_rows(), std::string(c.row) + "\n") << c.entry;
    }
}

TEST_F(Store, EntriesWithoutAUsableIdAreSkippedAndTheTimeIsStillRecorded) {
    // Only an object whose id is a non-empty string counts. The object inside the inner array has
    // a good id but is not looked for there, so one entry of the eleven is stored.
    auto entries = list(R"([{"orgId":"o"}, {"id":""}, {"id":7}, {"id":null}, {"id":["x"]}, "id", 3, null, [],
                            [{"id":"nested"}], {"id":"kept"}])");
    EXPECT_EQ(store_stock_entries(entries, k_t1, db), Result<size_t>(1));
    EXPECT_EQ(rows("SELECT id FROM stock_entries"), "kept\n");
    EXPECT_EQ(last_sync_at(), std::string(k_t1) + "\n");

    // An empty list is a successful sync of 0 entries, and its time replaces the earlier one.
    EXPECT_EQ(store_stock_entries({}, k_t2, db), Result<size_t>(0));
    EXPECT_EQ(last_sync_at(), std::string(k_t2) + "\n");
}

TEST_F(Store, AnUpdateKeepsTheFirstInsertAndLeavesUnlistedRowsAlone) {
    auto first = list(R"([{"id":"a","orgId":"o1","productId":"p1","shopId":"s1","warehouseId":"w1","uniqueKey":"u1",
                           "sellPrice":10,"maxDiscount":1,"conditionGrade":"A","status":"available","source":"s"},
                          {"id":"b","productId":"pb","sellPrice":5}])");
    ASSERT_EQ(store_stock_entries(first, k_t1, db), Result<size_t>(2));
    // These columns are not filled by the sync. Setting them by hand shows below that an update
    // leaves them as they are.
    exec("UPDATE stock_entries SET quantity = 4, buy_price = 2.5, currency_code = 'EUR' WHERE id = 'a'");

    // The same id twice in one list: both count, the second wins the four updatable columns.
    auto second = list(R"([{"id":"a","orgId":"o2","productId":"p2","shopId":"s2","warehouseId":"w2","uniqueKey":"u2",
                            "sellPrice":20,"maxDiscount":2,"conditionGrade":"B","status":"reserved","source":"t"},
                           {"id":"a","productId":"p3","sellPrice":30}])");
    ASSERT_EQ(store_stock_entries(second, k_t2, db), Result<size_t>(2));
    // On a known id only sell price, max discount, status and updated_at change; 'o1', 'p1' and
    // grade 'A' remain from the first insert. The second list first sets 20.0, 2.0 and 'reserved',
    // then its repeated id sets 30.0 and, having no discount or status, puts the fallbacks 0.0 and
    // 'available' in their place. A missing member thus resets the column and does not keep the
    // old value. Row 'b' was not listed and keeps its old time.
    EXPECT_EQ(entry_rows(),
              "'a' 'o1' 'p1' 's1' 'w1' 'u1' 4 NULL 2.5 30.0 0.0 'EUR' 'A' 'available' 's' '2025-01-02T04:00:00+00:00'\n"
              "'b' '' 'pb' '' NULL NULL NULL NULL NULL 5.0 0.0 NULL NULL 'available' NULL "
              "'2025-01-02T03:04:05.678+00:00'\n");
    EXPECT_EQ(last_sync_at(), std::string(k_t2) + "\n");
}

TEST_F(Store, LogsTheCount) {
    log::install("info");
    testing::internal::CaptureStderr();
    // The repeated id counts twice and the empty one not at all, which makes the 2 expected in the
    // log line although the table holds a single row.
    ASSERT_TRUE(store_stock_entries(list(R"([{"id":"a"},{"id":"a"},{"id":""}])"), k_t1, db));
    // Ends the capture and gives stderr back, so this must come before the check whose failure
    // message should be seen.
    auto logged = testing::internal::GetCapturedStderr();
    log::install(nullptr);
    EXPECT_NE(logged.find(" INFO korvel_pos::database::sync: Synced 2 stock entries from cloud\n"), std::string::npos)
        << logged;
}

TEST_F(Store, ASyncIsStoredWholeOrNotAtAll) {
    // This row was there before the sync and must outlive each of the failures below; a rollback
    // that reached too far would remove it.
    exec("INSERT INTO stock_entries (id, org_id, product_id, shop_id, updated_at) VALUES ('old', '', '', '', 't0')");
    // A row refused half-way: nothing of the sync stays, last_sync_at is not touched.
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON stock_entries WHEN NEW.id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    // 'a' is accepted before 'bad' is refused, so its absence afterwards proves a rollback and not
    // merely an early stop. The text of the trigger is passed on as the cause.
    EXPECT_EQ(store_stock_entries(list(R"([{"id":"a"},{"id":"bad"},{"id":"c"}])"), k_t1, db),
              Result<size_t>(fail("DB upsert failed: refused by trigger")));
    EXPECT_EQ(rows("SELECT id FROM stock_entries"), "old\n");
    EXPECT_EQ(last_sync_at(), "");

    // Without this table the entries go in and the recording of the time fails after them. 'd'
    // must vanish too, which shows that both steps share one transaction.
    exec("DROP TABLE sync_meta");
    EXPECT_EQ(store_stock_entries(list(R"([{"id":"d"}])"), k_t1, db),
              Result<size_t>(fail("Sync meta update failed: no such table: sync_meta")));
    EXPECT_EQ(rows("SELECT id FROM stock_entries ORDER BY id"), "old\n");

    // Now both tables are missing, and the error is that of the upsert, because the entries are
    // written before the time.
    exec("DROP TABLE stock_entries");
    EXPECT_EQ(store_stock_entries(list(R"([{"id":"e"}])"), k_t1, db),
              Result<size_t>(fail("DB upsert failed: no such table: stock_entries")));
    // The store is usable afterwards: no transaction was left open.
    exec("CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    EXPECT_EQ(last_sync_at(), "");
}

// The reply read entry by entry gives what the document reader gives, for every shape.
TEST_F(Store, AReplyReadAsItIsStoredMatchesTheDocument) {
    // The list may stand in "data" or in "data" within "data". The bodies also cover repeated keys
    // at each level, where the document keeps the last one, lists replaced by something that is no
    // list, elements without a usable id, and nested members that share the names of the outer
    // ones. The expected rows are not written out: the document reader supplies them, so this test
    // holds the two readers together while the tests above fix the rules themselves.
    const char* bodies[] = {
        R"({"data":{"data":[{"id":"a","sellPrice":1.5},{"id":"b","status":"sold"}]}})",
        R"({"data":[{"id":"a","orgId":"o","productId":"p","shopId":"s","warehouseId":"w","uniqueKey":"u",)"
        R"("conditionGrade":"A","status":"x","source":"c","sellPrice":3,"maxDiscount":18446744073709551615}]})",
        R"({"data":{"data":{"id":"not a list"}}})",
        R"({"data":{"other":[{"id":"x"}]}})",
        R"({"other":{"data":[{"id":"x"}]},"data":[{"id":"y"}]})",
        R"({"data":[{"id":"first"}],"data":{"data":[{"id":"last wins"}]}})",
        R"({"data":{"data":[{"id":"inner first"}],"data":"then no list"}})",
        R"({"data":[{"id":"z"}],"data":7})",
        R"({"data":[1,"two",null,[{"id":"in an array"}],{"id":""},{"id":5},{"name":"no id"},)"
        R"({"id":"n","sellPrice":"12","maxDiscount":{"a":1},"status":["x"],"orgId":null},)"
        R"({"id":"dup","sellPrice":1,"sellPrice":"two","id":"dup2"},)"
        R"({"id":"deep","source":{"id":"inner","source":"s"},"uniqueKey":"k"}]})",
        R"([{"id":"bare array"}])",
        R"({"data":[]})",
        R"(7)",
    };
    for (const char* body : bodies) {
        exec("DELETE FROM stock_entries");
        auto document = json::parse(body);
        ASSERT_TRUE(store_stock_entries(take_entries(document), k_t1, db)) << body;
        auto expected = entry_rows();
        // The table is emptied again so that the second reader inserts afresh. Otherwise its rows
        // would be updates, which keep most columns of the first insert and would hide a
        // difference there.
        exec("DELETE FROM stock_entries");
        // Valid JSON without a list, such as 7, must still succeed here and then store nothing; an
        // error is kept for text that is not JSON.
        auto list_found = find_entry_list(body);
        ASSERT_TRUE(list_found) << body;
        // Takes the body again together with the place found in it, so both must belong to the
        // same text.
        auto stored = store_stock_reply(body, *list_found, k_t1, db);
        ASSERT_TRUE(stored) << body;
        EXPECT_EQ(entry_rows(), expected) << body;
    }
}

TEST_F(Store, AReplyThatIsNoJsonIsRefusedWithTheReadersText) {
    // An unfinished array, a number beyond the range of a double (which ends near 1.8e308), text
    // after the value, and no text at all.
    for (const char* body : {"{\"data\": [", "{\"data\": [1e400]}", "{} trailing", ""}) {
        auto list_found = find_entry_list(body);
        ASSERT_FALSE(list_found) << body;
        // The expected message is taken from the library at run time, so its wording is not fixed
        // here. If the parser accepted the body, this would stay empty.
        std::string expected;
        try {
            (void)json::parse(body);
        } catch (const json::exception& e) {
            expected = e.what();
        }
        EXPECT_EQ(list_found.error(), expected) << body;
    }
}

TEST_F(Store, APoisonedLockIsReported) {
    // The exception passes through with_connection to the caller, and the lock remembers that a
    // job died while holding it. The next use must come back as an ordinary error result, not as
    // another exception.
    EXPECT_THROW((void)db->with_connection([](db::Connection&) { throw std::runtime_error("job died"); }),
                 std::runtime_error);
    auto stored = store_stock_entries(list(R"([{"id":"a"}])"), k_t1, db);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("DB lock: ")) << stored.error();
}

// --- the command ---------------------------------------------------------------------

// A loopback listener that completes connections (the kernel does) but never reads or answers.
class SilentServer {
public:
    explicit SilentServer(int backlog = 8) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Holds the size of the address for bind and is then both input and output for
        // getsockname, which needs it set beforehand.
        socklen_t length = sizeof address;
        // The port was left at 0, so bind lets the kernel choose a free one, and getsockname
        // writes that choice back into address. The || chain keeps the order bind, listen,
        // getsockname and stops at the first failure.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, backlog) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }
    unsigned short port() const { return m_port; }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

// A port nothing listens on: bound and closed again.
std::string closed_port_url() {
    SilentServer gone;
    // The string is built before gone is destroyed, so the caller receives the address of a port
    // that has just been closed.
    return gone.url();
}

class Command : public testing::Test {
protected:
    TempHome home;
    // One worker and one blocking thread: a sync that occupied either of them would stop all other
    // work, which the time-out test relies on.
    Runtime runtime{1, 1};

    // An empty optional means the value is not configured, unlike an empty string, which counts as
    // set. Without with_db the handle stays null, the case of a database that is not available.
    CommandContext context(std::string url, std::optional<std::string> token, std::optional<std::string> shop,
                           bool with_db) {
        AppState state;
        state.cloud_api_url = std::move(url);
        state.auth_token = std::move(token);
        state.shop_id = std::move(shop);
        db::DbHandle db;
        if (with_db) db = std::make_shared<db::Database>(std::move(db::open_database().value()));
        return {runtime, std::make_shared<Shared<AppState>>(std::move(state)), db};
    }
};

TEST_F(Command, ChecksComeInOrderAndFailuresLeaveTheStateAlone) {
    struct Case {
        std::optional<std::string> token, shop;
        bool with_db;
        std::string url;
        std::string expected_prefix;
    };
    // The first rows lack several things at once, and the answer names the first in the order
    // token, shop, database. An empty token and an empty shop pass these checks, and the sync goes
    // on to the fetch.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, closed_port_url(), "Not paired yet"},
        {std::nullopt, "s", true, closed_port_url(), "Not paired yet"},
        {"t", std::nullopt, false, closed_port_url(), "No shop configured"},
        {"t", "s", false, closed_port_url(), "Database not available"},
        {"", "", true, closed_port_url(), "Sync fetch failed: "},
        {"t", "s", true, "not a url", "Sync fetch failed: "},
        {"t", "s", true, "file:///etc", "Sync fetch failed: "},
        {"bad\r\nX-Injected: 1", "s", true, closed_port_url(), "Sync fetch failed: "},
    };
    for (const auto& c : cases) {
        auto ctx = context(c.url, c.token, c.shop, c.with_db);
        auto answer = runtime.block_on(cmd_sync_now(ctx));
        ASSERT_FALSE(answer) << c.expected_prefix;
        // A prefix ending in ": " announces a cause whose wording is left open, so only its start
        // is compared and something must follow it. The other messages must match exactly.
        if (c.expected_prefix.ends_with(": ")) {
            EXPECT_TRUE(answer.error().starts_with(c.expected_prefix)) << answer.error();
            EXPECT_GT(answer.error().size(), c.expected_prefix.size()) << "no cause given";
        } else {
            EXPECT_EQ(answer.error(), c.expected_prefix);
        }
        EXPECT_FALSE(ctx.state->snapshot().last_sync) << answer.error();
    }
}

// A server that takes the connection and never answers: the sync ends with curl's
// time-out text, and meanwhile neither the runtime worker nor the blocking pool is held.
TEST_F(Command, ASilentServerTimesOutWithoutHoldingTheWorkers) {
    SilentServer silent;
    auto ctx = context(silent.url(), "t", "s", true);
    // The two limits are for connecting and for the whole request. The kernel completes the
    // connection, so it is the 1500ms that ends this sync. With use_future the test thread stays
    // free to use the runtime in the meantime.
    auto pending = asio::co_spawn(runtime.io(), sync_now(ctx, {1000ms, 1500ms}), asio::use_future);

    // Both the only runtime worker and the only blocking thread serve others meanwhile.
    auto blocking = runtime.block_on(run_blocking(runtime.blocking_pool(), [] { return 1; }));
    EXPECT_EQ(blocking, Result<int>(1));
    // The sync must still be pending here; had it ended already, the job above would prove nothing
    // about held threads.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the sync ended before its time-out";

    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Sync fetch failed: ")) << answer.error();
    EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
    EXPECT_FALSE(ctx.state->snapshot().last_sync);
}

// A listener whose queue is full drops further connection attempts, so only the
// connect time-out can end the attempt (well before the whole-request time-out).
TEST_F(Command, AConnectionThatNeverStandsEndsAtTheConnectTimeout) {
    // With a backlog of 0 the queue takes hardly any connections, so the four connects below more
    // than fill it.
    SilentServer full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the connects that find no room would otherwise hold up the test
        // itself. Their results do not matter.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(full.port());
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The sockets stay open until the sync has answered, since they are what keeps the queue
        // full.
        fillers.push_back(fd);
    }
    auto ctx = context(full.url(), "t", "s", true);
    auto started = std::chrono::steady_clock::now();
    auto answer = runtime.block_on(sync_now(ctx, {300ms, 20s}));
    auto waited = std::chrono::steady_clock::now() - started;
    // Closed before the first ASSERT, which would leave the test early and skip this.
    for (int fd : fillers) ::close(fd);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Sync fetch failed: ")) << answer.error();
    // 10s lies well between the two limits: an attempt ended after 300ms passes even on a slow
    // machine, one that ran to the 20s does not.
    EXPECT_LT(waited, 10s) << "the connect time-out did not apply: " << answer.error();
}

// Stopping the runtime in the middle of an exchange frees the transfer (ASan and
// LeakSanitizer watch this test).
TEST(SyncShutdown, StoppingTheRuntimeMidExchangeFreesEverything) {
    TempHome home;
    SilentServer silent;
    // Held by pointer so that reset() below can destroy the runtime at a chosen moment, while ctx
    // and the database live on.
    auto runtime = std::make_unique<Runtime>(1, 1);
    AppState state;
    state.cloud_api_url = silent.url();
    state.auth_token = "t";
    state.shop_id = "s";
    auto db = std::make_shared<db::Database>(std::move(db::open_database().value()));
    CommandContext ctx{*runtime, std::make_shared<Shared<AppState>>(std::move(state)), db};
    // The context is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, but captures belong to the lambda object, which is gone at the end of this statement.
    runtime->spawn([](CommandContext c) -> Task<void> {
        auto sync = cmd_sync_now(std::move(c));
        (void)co_await std::move(sync);
    }(ctx));
    // Gives the sync time to connect and start waiting for the reply that never comes, so that the
    // runtime is stopped in mid-transfer.
    std::this_thread::sleep_for(200ms);
    runtime.reset();
    // The coroutine's context held a further reference. A count above 2 would mean that its frame,
    // or something it started, was not destroyed with the runtime.
    EXPECT_EQ(db.use_count(), 2) << "only ctx and this test still hold the database";
}

}  // namespace
}  // namespace korvel::sync
