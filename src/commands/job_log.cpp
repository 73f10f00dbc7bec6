/*
 * Finished printer jobs become database rows here, and the log is read back as JSON. The recorder
 * queues rows under a mutex and arms a timer, whose handler hands the write to the blocking pool.
 * A read first flushes the queue on that pool, then loads the rows, so both paths meet in
 * write_pending and share one JobLogWriter. The reprint command stores no row itself; it sends the
 * last receipt to the queues and turns the outcome into a reply.
 */
#include "commands/job_log.hpp"

#include "database/log_target.hpp"
#include "runtime/text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>

namespace korvel::commands {

namespace {

// Rows waiting for the store, written by one pool job at a time so that the log keeps
// the order the jobs ended in.
struct JobLogWriter {
    std::mutex mutex;
    std::deque<std::vector<db::PrintJobRow>> pending;  // guarded by mutex
    bool writing = false;                              // a write is due or under way; guarded by mutex
    std::mutex write_mutex;                            // one writer at a time, so rows keep their order
};

// Rows are gathered this long before a write, so that a busy printer costs one commit per
// batch rather than one per job; a read of the log writes what is pending first.
constexpr std::chrono::milliseconds k_gather{100};

void write_pending(const std::shared_ptr<JobLogWriter>& writer, const db::DbHandle& db) {
    // Taken before the inner mutex and held for the whole drain, database work included. A flush
    // therefore waits for a write already under way, and its caller does not read the log while
    // rows taken off the queue are still unsaved.
    std::lock_guard write_lock(writer->write_mutex);
    for (;;) {
        std::vector<db::PrintJobRow> rows;
        {
            std::lock_guard lock(writer->mutex);
            if (writer->pending.empty()) {
                // Cleared under the same lock as the empty check. A recorder either pushes before
                // the check, and its rows are taken in this loop, or pushes after it, sees false
                // and arms a new timer; no batch is left without a writer.
                writer->writing = false;
                return;
            }
            while (!writer->pending.empty()) {
                auto& next = writer->pending.front();
                rows.insert(rows.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
                writer->pending.pop_front();
            }
        }
        // The rows have already left pending, so a failed batch is logged and dropped, not
        // retried. Catching here also keeps the loop going: an exception that escaped would leave
        // writing true, and the recorder would arm no further timer.
        try {
            auto saved = db->with_connection([&](db::Connection& c) { return db::append_print_jobs(c, rows); });
            // Two layers can fail: the outer result is the connection's, the inner one the
            // insert's.
            const std::string* error = !saved ? &saved.error() : !*saved ? &saved->error() : nullptr;
            if (error) log::error(db::k_log, "Failed to save the job log: {}", *error);
        } catch (const std::exception& e) {
            log::error(db::k_log, "Failed to save the job log: {}", e.what());
        }
    }
}

// Moves the strings out of the record, which is spent afterwards.
db::PrintJobRow job_row(printer::JobRecord& record) {
    db::PrintJobRow row;
    row.time = text::utc_time_text(record.time);
    row.kind = std::string(printer::job_kind_name(record.kind));
    // For other kinds the number stays unset, which the reply shows as null.
    if (record.kind == printer::JobKind::receipt) row.invoice_number = std::move(record.invoice_number);
    if (record.copy) row.copy = *record.copy;
    row.bytes = static_cast<int64_t>(record.bytes);
    row.acknowledged = static_cast<int64_t>(record.acknowledged);
    row.ok = record.ok;
    row.message = std::move(record.message);
    return row;
}

}  // namespace

void install_job_log(const CommandContext& ctx) {
    if (!ctx.db || !ctx.printers) return;
    auto writer = std::make_shared<JobLogWriter>();
    auto pool = ctx.runtime.blocking_pool().get_executor();
    auto loop = ctx.runtime.io().get_executor();
    auto flush = [writer, db = ctx.db] { write_pending(writer, db); };
    ctx.printers->set_recorder(flush, [writer, pool, loop, db = ctx.db](std::vector<printer::JobRecord> records) {
        std::vector<db::PrintJobRow> rows;
        rows.reserve(records.size());
        for (auto& record : records) rows.push_back(job_row(record));
        {
            std::lock_guard lock(writer->mutex);
            writer->pending.push_back(std::move(rows));
            // A write is already due and will take this batch too: jobs ending at 0, 30 and 80 ms
            // share the write armed by the first, at about 100 ms. If a flush empties the queue
            // earlier, that timer just finds nothing to do.
            if (writer->writing) return;
            writer->writing = true;
        }
        // The handler holds the timer's own pointer; without it the timer would be destroyed on
        // return and the wait cancelled. The handler only posts, so database work stays off the io
        // loop.
        auto timer = std::make_shared<asio::steady_timer>(loop, k_gather);
        timer->async_wait([timer, writer, pool, db](const boost::system::error_code&) {
            asio::post(pool, [writer, db] { write_pending(writer, db); });
        });
    });
}

Task<nlohmann::ordered_json> print_jobs_reply(CommandContext ctx) {
    using Json = nlohmann::ordered_json;
    Json reply = Json::array();
    if (!ctx.db) co_return reply;
    auto load = [db = ctx.db, printers = ctx.printers] {
        // Without this, jobs that ended within the gathering time would be missing from the reply.
        if (printers) printers->flush_records();
        return db->with_connection([](db::Connection& c) { return db::load_print_jobs(c, db::k_print_jobs_kept); });
    };
    auto loading = run_blocking(ctx.runtime.blocking_pool(), std::move(load));
    auto loaded = co_await std::move(loading);
    // Three layers to unwrap: the pool run, the connection and the query. The outermost failure is
    // the one logged, and the caller gets an empty array, just as without a database.
    if (!loaded || !*loaded || !**loaded) {
        const std::string& error = !loaded ? loaded.error() : !*loaded ? loaded->error() : (*loaded)->error();
        log::error(db::k_log, "Failed to read the job log: {}", error);
        co_return reply;
    }
    for (const auto& row : ***loaded) {
        Json job = Json::object();
        job["id"] = row.id;
        job["time"] = row.time;
        job["kind"] = row.kind;
        job["invoiceNumber"] = row.invoice_number ? Json(*row.invoice_number) : Json(nullptr);
        job["copy"] = row.copy ? Json(*row.copy) : Json(nullptr);
        job["bytes"] = row.bytes;
        job["acknowledged"] = row.acknowledged;
        job["ok"] = row.ok;
        job["message"] = row.message;
        reply.push_back(std::move(job));
    }
    co_return reply;
}

Task<Result<std::string>> cmd_reprint_last(CommandContext ctx) {
    auto [address, target, status_query] = ctx.state->with([](const AppState& s) {
        return std::tuple{s.printer_config.printer_address, printer_target(s), s.printer_settings.status_query};
    });
    if (!address || !target || !ctx.printers) co_return fail("No printer configured");
    auto printing = ctx.printers->reprint_last(*target, status_query);
    auto reprint = co_await std::move(printing);
    if (!reprint) co_return fail("No receipt to reprint");
    const auto& outcome = reprint->outcome;
    // Noted before the failure returns below, so a failed attempt also updates what is known of
    // the printer. A job that was not attempted tells nothing about it.
    if (outcome.attempted) note_delivery(ctx.state, *address, outcome.reached);
    using End = printer::JobOutcome::End;
    if (outcome.end == End::failed) {
        co_return fail("Reprint failed on copy " + std::to_string(outcome.failed_part) + ": " + outcome.message);
    }
    if (outcome.end != End::done) co_return fail(outcome.message);
    auto reply =
        "Receipt " + reprint->invoice_number + " printed again (" + std::to_string(reprint->copies) + " copies)";
    if (outcome.paper_low()) reply += ". " + std::string(printer::k_paper_low_note);
    co_return reply;
}

}  // namespace korvel::commands
