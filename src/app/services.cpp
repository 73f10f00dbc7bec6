/*
 * Starts the print server together with its job log and printer watch, and writes how the server
 * or a sync ended to the log.
 */
#include "app/services.hpp"

#include "commands/job_log.hpp"
#include "commands/printer_watch.hpp"
#include "http_server/server.hpp"
#include "app/log_target.hpp"
#include "sync/log_target.hpp"

namespace korvel::app {

namespace {

Task<void> serve(CommandContext ctx, std::function<void()> on_end) {
    auto serving = http_server::start_print_server(ctx);
    auto ended = co_await std::move(serving);
    // Coming back at all counts as a failure: an end without an error is logged as "serving
    // ended", and on_end runs then too.
    log::error(k_log, "HTTP server failed: {}", ended ? "serving ended" : ended.error());
    if (on_end) on_end();
}

}  // namespace

void log_sync_outcome(const Result<std::string>& result) {
    if (result) {
        log::info(sync::k_log, "{}", *result);
    } else {
        log::error(sync::k_log, "Sync failed: {}", result.error());
    }
}

void start_print_server_task(const CommandContext& ctx, std::function<void()> on_end) {
    commands::install_job_log(ctx);
    commands::watch_printer(ctx);
    ctx.runtime.spawn(serve(ctx, std::move(on_end)));
}

}  // namespace korvel::app
