/*
 * Brings an open store to a program that started without one, keeping its Database object. Both
 * routes end in open_now on the existing handle: repair_store with the repair's connection,
 * reopen_store with one it opens itself.
 */
#include "app/store_repair.hpp"

#include "app/log_target.hpp"

namespace korvel::app {

Task<Result<std::string>> repair_store(CommandContext ctx) {
    if (ctx.db) co_return std::string("The store is open: nothing to repair");
    auto job = [] { return db::repair_store(); };
    auto repairing = run_blocking(ctx.runtime.blocking_pool(), std::move(job));
    auto done = co_await std::move(repairing);
    // Two layers of failure: first that of the blocking job, then that of the repair itself.
    if (!done) co_return fail(done.error());
    if (!*done) co_return fail((*done).error());
    // Made before the connection is moved out of the result below.
    auto message = db::repaired_store_message(**done);
    if (ctx.db.database() && ctx.db->open_now(std::move((*done)->connection))) {
        log::info(k_log, "SQLite database initialized");
    }
    co_return message;
}

bool reopen_store(const db::DbHandle& db) {
    // True for an open store, false for a handle with no Database to open into.
    if (db || !db.database()) return static_cast<bool>(db);
    auto connection = db::open_database();
    if (!connection) return false;
    if (db->open_now(std::move(*connection))) log::info(k_log, "SQLite database initialized");
    return true;
}

nlohmann::ordered_json store_reply(const db::DbHandle& db) {
    using Json = nlohmann::ordered_json;
    Json reply = Json::object();
    reply["open"] = static_cast<bool>(db);
    if (db) {
        reply["error"] = nullptr;
    } else {
        reply["error"] = db.database() ? db->error() : std::string("the database is not available");
    }
    return reply;
}

}  // namespace korvel::app
