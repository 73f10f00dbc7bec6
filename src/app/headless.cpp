#include "app/headless.hpp"

#include "app/services.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include "platform/process.hpp"

#include <atomic>

namespace korvel::app {

using log::Target;

namespace {

std::atomic<bool> g_server_ended{false};

}  // namespace

int serve_headless(const Started& started) {
    platform::install_stop_handlers();
    Runtime runtime;
    // Without its API a headless process has nothing to do: ending with a failure lets a
    // service manager see it and restart it.
    start_print_server_task(CommandContext{runtime, started.state, started.db, false, make_print_queues()}, [] {
        g_server_ended = true;
        platform::request_stop();
    });
    log::info(Target::app, "Korvel POS Desktop started");
    platform::wait_for_stop();
    runtime.stop();
    return g_server_ended ? 1 : 0;
}

int run_headless(HeadlessReason reason) {
    platform::install_stop_handlers();  // before start-up, so an early SIGTERM still ends cleanly
    log::install_from_environment();
    if (reason == HeadlessReason::no_display) log::info(Target::app, "No display found: running headless");
    return serve_headless(start_up());
}

}  // namespace korvel::app
