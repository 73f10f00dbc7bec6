#include "app/headless.hpp"

#include "app/services.hpp"
#include "app/settings.hpp"
#include "app/log_target.hpp"
#include "runtime/runtime.hpp"

#include "platform/process.hpp"

#include <atomic>

namespace korvel::app {

namespace {

std::atomic<bool> g_server_ended{false};

}  // namespace

int serve_headless(const Started& started, std::unique_ptr<platform::LocalChannel> channel) {
    platform::install_stop_handlers();
    Runtime runtime;
    // Without its API a headless process has nothing to do: ending with a failure lets a
    // service manager see it and restart it.
    start_print_server_task(CommandContext{runtime, started.state, started.db, make_print_queues()}, [] {
        g_server_ended = true;
        platform::request_stop();
    });
    log::info(k_log, "Korvel POS Desktop started");
    platform::wait_for_stop();
    channel.reset();
    runtime.stop();
    log::info(k_log, "Korvel POS Desktop stopped");
    return g_server_ended ? 1 : 0;
}

int run_headless(HeadlessReason reason) {
    platform::install_stop_handlers();  // before start-up, so an early SIGTERM still ends cleanly
    start_logging();
    if (reason == HeadlessReason::no_display) log::info(k_log, "No display found: running headless");
    // A second bridge keeps its own rule (it ends when the port is taken); only the first
    // hears settings changes.
    auto copy = std::make_shared<RunningCopy>();
    auto claim = claim_running_copy(copy);
    if (claim.held_elsewhere) {
        log::info(k_log, "Another Korvel POS runs for this user: settings changes go to it");
    } else if (!claim.channel) {
        log::error(k_log, "Settings changed from the command line apply at the next start: {}", claim.error);
    }
    auto started = start_up();
    copy->attach(started.state, started.db);
    return serve_headless(started, std::move(claim.channel));
}

}  // namespace korvel::app
