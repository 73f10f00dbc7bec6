// The sync's store step on any cloud reply: the body parsed as JSON, its entry list
// taken, and every entry upserted into an in-memory database. Beyond not crashing, the
// table must hold what the upsert rules say, checked against a model of them: one row
// per distinct non-empty string "id"; the descriptive columns of the first entry with
// that id; price, discount and status of the last one; the sync time everywhere.
#include "database/store.hpp"
#include "sync/sync.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

using namespace korvel;
using nlohmann::json;

// Aborting is what makes the fuzzer keep the input as a finding. As the function never returns,
// code after a failed check may use the value that was checked.
[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "fuzz_sync_store: %s\n", what.c_str());
    std::abort();
}

// One fixed time for every run, so updated_at can be compared for equality in every row.
constexpr const char* k_sync_time = "2026-12-15T10:00:00.123+00:00";

// What the table should hold for one id. The optional members may be NULL in the table; the plain
// strings may not, since they fall back to a default text.
struct Row {
    std::string org_id, product_id, shop_id;
    std::optional<std::string> warehouse_id, unique_key, condition_grade, source;
    double sell_price = 0, max_discount = 0;
    std::string status;
};

// An absent key and a value that is not a string count alike. With 7 as the value, "source" is
// expected to be NULL, while "orgId" becomes "" through the caller's value_or.
std::optional<std::string> text(const json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Absent keys and values that are not numbers count as 0, so a price sent as the string "12" is
// expected to be stored as 0.
double number(const json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_number()) return 0.0;
    return found->get<double>();
}

// Keeps NULL apart from an empty text. The length comes from SQLite rather than from a terminating
// zero, so a text with a zero byte inside is compared whole.
std::optional<std::string> column_text(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return std::string(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Compares the exact bits, so no rounding on the way through the table is tolerated. The second
// test lets 0.0 and -0.0 match, whose bits differ.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a == 0 && b == 0); }

// Opened on the first call and kept for the life of the process, so that not every input pays for
// a new database. Rows therefore outlive a run, and each run has to empty the tables first.
db::DbHandle& database() {
    static db::DbHandle* handle = [] {
        auto connection = db::open_database_at(":memory:");
        if (!connection) fault("no in-memory database: " + connection.error());
        return new db::DbHandle(std::make_shared<db::Database>(std::move(*connection)));
    }();
    return *handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    // The last argument turns exceptions off: broken JSON gives a discarded value, which is tested
    // below.
    auto body = json::parse(data, data + size, nullptr, false);
    auto list = sync::find_entry_list(reply);
    if (body.is_discarded()) {
        if (list) fault("the entry reader took what the document reader refused");
        return 0;
    }
    if (!list) fault("the entry reader refused a document: " + list.error());
    auto entries = sync::take_entries(body);

    // The model of the upsert.
    std::map<std::string, Row> model;
    // Counts every accepted entry, repeated ids included, as the store's own count does. Ids "a",
    // "b", "a" give 3 written but only two rows in the model.
    size_t written = 0;
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        auto id = text(entry, "id");
        if (!id || id->empty()) continue;
        ++written;
        // For an id already seen this leaves the row as it is and gives inserted as false, which
        // keeps the first entry's descriptive columns.
        auto [row, inserted] = model.try_emplace(*id);
        if (inserted) {
            row->second.org_id = text(entry, "orgId").value_or("");
            row->second.product_id = text(entry, "productId").value_or("");
            row->second.shop_id = text(entry, "shopId").value_or("");
            row->second.warehouse_id = text(entry, "warehouseId");
            row->second.unique_key = text(entry, "uniqueKey");
            row->second.condition_grade = text(entry, "conditionGrade");
            row->second.source = text(entry, "source");
        }
        // Outside the branch above, so a later entry overwrites these three. If it lacks
        // "sellPrice", the price goes back to 0 instead of keeping the earlier one.
        row->second.sell_price = number(entry, "sellPrice");
        row->second.max_discount = number(entry, "maxDiscount");
        row->second.status = text(entry, "status").value_or("available");
    }

    auto& db = database();
    (void)db->with_connection(
        [](db::Connection& c) { (void)c.exec("DELETE FROM stock_entries; DELETE FROM sync_meta;"); });
    // The program reads the reply entry by entry; the model comes from the document.
    auto stored = sync::store_stock_reply(reply, *list, k_sync_time, db);
    if (!stored) fault("the store failed: " + stored.error());
    if (*stored != written) fault("counted " + std::to_string(*stored) + ", expected " + std::to_string(written));

    (void)db->with_connection([&](db::Connection& c) {
        sqlite3_stmt* stmt = nullptr;
        const char* sql =
            "SELECT id, org_id, product_id, shop_id, warehouse_id, unique_key, sell_price, max_discount, "
            "condition_grade, status, source, updated_at, quantity, remaining_quantity, buy_price, currency_code "
            "FROM stock_entries";
        if (sqlite3_prepare_v2(c.raw(), sql, -1, &stmt, nullptr) != SQLITE_OK) fault("select failed");
        size_t rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            auto id = *column_text(stmt, 0);
            auto found = model.find(id);
            if (found == model.end()) fault("a row for an id that no entry carries");
            const Row& want = found->second;
            // The left sides are optionals: a NULL never equals a plain string such as org_id, but
            // it does equal an empty optional such as warehouse_id.
            bool same = column_text(stmt, 1) == want.org_id && column_text(stmt, 2) == want.product_id &&
                        column_text(stmt, 3) == want.shop_id && column_text(stmt, 4) == want.warehouse_id &&
                        column_text(stmt, 5) == want.unique_key &&
                        same_double(sqlite3_column_double(stmt, 6), want.sell_price) &&
                        same_double(sqlite3_column_double(stmt, 7), want.max_discount) &&
                        column_text(stmt, 8) == want.condition_grade && column_text(stmt, 9) == want.status &&
                        column_text(stmt, 10) == want.source && column_text(stmt, 11) == k_sync_time;
            // The last four selected columns, from quantity to currency_code, are not filled by
            // the sync and must stay NULL.
            for (int unwritten = 12; unwritten <= 15; ++unwritten) {
                same = same && sqlite3_column_type(stmt, unwritten) == SQLITE_NULL;
            }
            if (!same) fault("the row of an id differs from the upsert rules");
        }
        sqlite3_finalize(stmt);
        // The loop has refused ids the model does not know; this count finds ids that were never
        // stored.
        if (rows != model.size()) fault("rows in the table differ from distinct ids");
    });
    return 0;
}
