/*
 * Brings one shop's stock from the cloud into the local database. sync_now copies its inputs out
 * of the shared state, fetches and checks the reply, and leaves the storing to the blocking pool;
 * cmd_sync_now runs it and records the outcome, good or bad. Storing goes through one transaction
 * function that is given a feed, a function pushing entries into a callback, so entries of a
 * parsed document and entries read straight from the reply body take the same path. The sync time
 * in memory moves on only after the database has committed.
 */
#include "sync/sync.hpp"

#include "sync/log_target.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <optional>

namespace korvel::sync {
namespace {

using nlohmann::json;

// For an id already stored, only price, discount, status and update time are overwritten; the
// other columns keep what the first insert gave them. The placeholders follow the order of the
// bind call in store_in_one_transaction, so the two must change together.
constexpr std::string_view k_upsert_entry =
    "INSERT INTO stock_entries (id, org_id, product_id, shop_id, warehouse_id, unique_key, sell_price, "
    "max_discount, condition_grade, status, source, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(id) DO UPDATE SET sell_price = excluded.sell_price, max_discount = excluded.max_discount, "
    "status = excluded.status, updated_at = excluded.updated_at";

// A member of the given JSON type, or nothing: a missing member and one of another
// type (a price sent as a string, say) are alike.
std::optional<std::string> text_member(const json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

double number_member(const json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_number()) return 0.0;
    return found->get<double>();
}

}  // namespace

// An array at data.data is preferred, then an array at data; any other shape gives no entries and
// no error. The entries are moved out, so `body` must not be read for them afterwards.
std::vector<json> take_entries(json& body) {
    std::vector<json> entries;
    json* list = nullptr;
    if (body.is_object()) {
        if (auto data = body.find("data"); data != body.end()) {
            if (data->is_object()) {
                if (auto inner = data->find("data"); inner != data->end() && inner->is_array()) list = &*inner;
            }
            if (!list && data->is_array()) list = &*data;
        }
    }
    if (list) {
        entries.reserve(list->size());
        for (auto& entry : *list) entries.push_back(std::move(entry));
    }
    return entries;
}

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

// Writes the fraction with 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
// 1'500'000'000 ns after the epoch gives 1970-01-01T00:00:01.500+00:00, and 1'000 ns gives
// 1970-01-01T00:00:00.000001+00:00.
std::string format_sync_time(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    using namespace std::chrono;
    // floor rounds towards the past, so times before 1970 also get the right day and a fraction
    // that is not negative: one nanosecond before the epoch becomes
    // 1969-12-31T23:59:59.999999999+00:00.
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss clock{floor<seconds>(time - day)};
    auto fraction = (time - floor<seconds>(time)).count();

    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                               static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                               static_cast<int>(clock.seconds().count()));
    std::string out(text, static_cast<size_t>(length));
    if (fraction != 0) {
        if (fraction % 1'000'000 == 0) {
            length = std::snprintf(text, sizeof text, ".%03lld", static_cast<long long>(fraction / 1'000'000));
        } else if (fraction % 1'000 == 0) {
            length = std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction / 1'000));
        } else {
            length = std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(fraction));
        }
        out.append(text, static_cast<size_t>(length));
    }
    // sys_time counts in UTC, so the offset is fixed.
    out += "+00:00";
    return out;
}

std::string sync_time_now() {
    return format_sync_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string encode_path_segment(std::string_view segment) {
    // A segment of dots only would climb the path: its dots are encoded too.
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    // A slash in the segment is encoded, so it cannot start another one: "a/b" becomes "a%2Fb".
    // Dots are allowed path characters and pass unchanged, which is why the two cases above come
    // first.
    return boost::urls::encode(boost::urls::string_view(segment.data(), segment.size()), boost::urls::pchars);
}

std::string stock_url(std::string_view base_url, std::string_view shop_id) {
    std::string url(base_url);
    // The added path starts with a slash, so the base is expected to end without one.
    url += "/inventory/shops/";
    url += encode_path_segment(shop_id);
    url += "/available?limit=500";
    return url;
}

namespace {

using Feed = std::function<Status(const std::function<Status(const StockEntry&)>&)>;

// The entries that `feed` hands over, and last_sync_at, in one transaction: a sync is
// stored whole or not at all, and a kill half-way leaves the store as it was.
Result<size_t> store_in_one_transaction(const db::DbHandle& db, const std::string& sync_time, const Feed& feed) {
    auto stored = db->with_connection([&](db::Connection& connection) -> Result<size_t> {
        // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here and not
        // after some rows are written. On failure no transaction is open and there is nothing to
        // roll back.
        if (auto begun = connection.exec("BEGIN IMMEDIATE;"); !begun) return fail("DB upsert failed: " + begun.error());
        std::optional<db::Statement> upsert;
        size_t count = 0;
        std::string failure;
        auto each = [&](const StockEntry& entry) -> Status {
            // An entry without a usable id is skipped: it is not counted and does not fail the
            // sync.
            if (!entry.id || entry.id->empty()) return {};
            // Prepared at the first entry that has an id and then reused for the rest; a feed
            // without one prepares nothing.
            if (!upsert) {
                auto prepared = connection.prepare(k_upsert_entry);
                if (!prepared) return fail("DB upsert failed: " + prepared.error());
                upsert.emplace(std::move(*prepared));
            }
            // Missing organisation, product and shop become empty text and a missing status
            // becomes "available", while the other optional members are handed over as they are.
            auto bound = upsert->bind(*entry.id, entry.org_id.value_or(""), entry.product_id.value_or(""),
                                      entry.shop_id.value_or(""), entry.warehouse_id, entry.unique_key,
                                      entry.sell_price, entry.max_discount, entry.condition_grade,
                                      entry.status.value_or("available"), entry.source, sync_time);
            if (!bound) return fail("DB upsert failed: " + bound.error());
            if (auto ran = upsert->run(); !ran) return fail("DB upsert failed: " + ran.error());
            // Counts the upserts run, so an id sent twice counts as two although one row remains.
            ++count;
            return {};
        };
        Status done = feed(each);
        if (done) {
            // Also reached when the feed held no entries: an empty reply is a successful sync and
            // moves last_sync_at on.
            if (auto ok = db::upsert_meta(connection, "last_sync_at", sync_time); !ok) {
                done = fail("Sync meta update failed: " + ok.error());
            }
        }
        // The statement is dropped before COMMIT or ROLLBACK, so that neither runs while it is
        // still open.
        upsert.reset();
        if (done) {
            if (auto committed = connection.exec("COMMIT;"); !committed)
                done = fail("DB upsert failed: " + committed.error());
        }
        // Covers a failed COMMIT too, since SQLite can leave the transaction open then. The
        // rollback's own result is ignored so that the first error is the one reported.
        if (!done) {
            (void)connection.exec("ROLLBACK;");
            return fail(done.error());
        }
        log::info(k_log, "Synced {} stock entries from cloud", count);
        return count;
    });
    if (!stored) return fail("DB lock: " + stored.error());
    return *stored;
}

// Applies the same fallbacks as the streaming reader. A value that is no object becomes an entry
// without an id, which the store then skips.
StockEntry entry_of(const json& entry) {
    StockEntry out;
    if (!entry.is_object()) return out;
    out.id = text_member(entry, "id");
    out.org_id = text_member(entry, "orgId");
    out.product_id = text_member(entry, "productId");
    out.shop_id = text_member(entry, "shopId");
    out.warehouse_id = text_member(entry, "warehouseId");
    out.unique_key = text_member(entry, "uniqueKey");
    out.condition_grade = text_member(entry, "conditionGrade");
    out.status = text_member(entry, "status");
    out.source = text_member(entry, "source");
    out.sell_price = number_member(entry, "sellPrice");
    out.max_discount = number_member(entry, "maxDiscount");
    return out;
}

}  // namespace

Result<size_t> store_stock_entries(const std::vector<json>& entries, const std::string& sync_time,
                                   const db::DbHandle& db) {
    return store_in_one_transaction(db, sync_time, [&](const auto& each) -> Status {
        for (const auto& entry : entries) {
            if (auto ok = each(entry_of(entry)); !ok) return ok;
        }
        return {};
    });
}

// `list` must come from find_entry_list on this same body, because it holds only the counts of the
// "data" keys.
Result<size_t> store_stock_reply(std::string_view body, const EntryList& list, const std::string& sync_time,
                                 const db::DbHandle& db) {
    return store_in_one_transaction(db, sync_time,
                                    [&](const auto& each) -> Status { return read_entries(body, list, each); });
}

// The last outcome stays in AppState for the status page.
Task<Result<std::string>> cmd_sync_now(CommandContext ctx) {
    // Copied before `ctx` is moved into sync_now, as the state is needed again once that has
    // finished.
    auto state = ctx.state;
    auto syncing = sync_now(std::move(ctx), HttpTimeouts{});
    auto result = co_await std::move(syncing);
    state->with([&](AppState& s) {
        s.last_sync_failed = !result;
        s.last_sync_result = result ? *result : result.error();
    });
    co_return result;
}

Task<Result<std::string>> sync_now(CommandContext ctx, HttpTimeouts timeouts) {
    struct Inputs {
        std::string base_url;
        std::optional<std::string> token, shop_id;
    };
    // The inputs are copied out in one go, so they belong together and the state is not being
    // accessed while the request waits.
    auto inputs = ctx.state->with([](const AppState& s) { return Inputs{s.cloud_api_url, s.auth_token, s.shop_id}; });
    if (!inputs.token) co_return fail("Not paired yet");
    if (!inputs.shop_id) co_return fail("No shop configured");
    if (!ctx.db) co_return fail("Database not available");
    db::DbHandle db = ctx.db;

    std::string url = stock_url(inputs.base_url, *inputs.shop_id);
    std::vector<std::string> headers{"Authorization: Bearer " + *inputs.token};
    auto fetch = http_get(std::move(url), std::move(headers), timeouts);
    auto reply = co_await std::move(fetch);
    if (!reply) co_return fail("Sync fetch failed: " + reply.error());
    // Tested before the body is looked at: it is read only for a 2xx status, so a 404 would
    // otherwise be reported as a parse failure.
    if (!is_success(reply->status)) {
        co_return fail("Sync API returned " + std::to_string(reply->status) + " " +
                       std::string(reason_phrase(reply->status)));
    }
    // A body cut short fails the sync here, before anything is written.
    if (reply->body_error) co_return fail("Sync parse failed: " + *reply->body_error);
    // The body is checked here and read into the store by the job, entry by entry: it is
    // never held a second time as a document.
    auto list = find_entry_list(reply->body);
    if (!list) co_return fail("Sync parse failed: " + list.error());

    auto sync_time = sync_time_now();
    // One time for the stored rows, the stored last_sync_at and the one in memory.
    auto job = [body = std::move(reply->body), list = *list, sync_time, db = std::move(db)] {
        return store_stock_reply(body, list, sync_time, db);
    };
    auto stored = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(job));
    // Two layers of result: the outer one tells whether the job could be run, the inner one
    // whether the storing worked.
    if (!stored) co_return fail(stored.error());
    if (!*stored) co_return fail(stored->error());

    const size_t count = **stored;
    co_return ctx.state->with([&](AppState& s) {
        // Reached only after the commit, so a failed sync leaves the previous time in place.
        s.last_sync = std::move(sync_time);
        return "Synced " + std::to_string(count) + " entries";
    });
}

}  // namespace korvel::sync
