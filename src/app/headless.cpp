#include "app/headless.hpp"

#include "app/services.hpp"
#include "app/startup.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include <pthread.h>
#include <signal.h>

namespace korvel::app {

using log::Target;

int run_headless(HeadlessReason reason) {
    // Blocked before any thread starts, so every thread inherits the mask and
    // sigwait below is the only receiver.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    log::install_from_environment();
    if (reason == HeadlessReason::no_display) log::info(Target::app, "No display found: running headless");
    auto started = start_up();
    Runtime runtime;
    start_print_server_task(runtime, started);
    log::info(Target::app, "Korvel POS Desktop started");

    int signal = 0;
    sigwait(&stop_signals, &signal);
    runtime.stop();
    return 0;
}

}  // namespace korvel::app
