#include "app/headless.hpp"

#include "app/services.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace korvel::app {

using log::Target;

namespace {

sem_t g_stop;
std::atomic<bool> g_server_ended{false};

void on_stop_signal(int) { sem_post(&g_stop); }  // async-signal-safe

// A process-wide handler rather than sigwait: the signal may land on any thread,
// including ones a library started before we could block it there.
void install_stop_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    sem_init(&g_stop, 0, 0);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void wait_for_stop_signal() {
    while (sem_wait(&g_stop) == -1 && errno == EINTR) {
    }
}

}  // namespace

int serve_headless(const Started& started) {
    install_stop_handlers();
    Runtime runtime;
    // Without its API a headless process has nothing to do: ending with a failure lets a
    // service manager see it and restart it.
    start_print_server_task(CommandContext{runtime, started.state, started.db, false, make_print_queues(runtime)}, [] {
        g_server_ended = true;
        sem_post(&g_stop);
    });
    log::info(Target::app, "Korvel POS Desktop started");
    wait_for_stop_signal();
    runtime.stop();
    return g_server_ended ? 1 : 0;
}

int run_headless(HeadlessReason reason) {
    install_stop_handlers();  // before start-up, so an early SIGTERM still ends cleanly
    log::install_from_environment();
    if (reason == HeadlessReason::no_display) log::info(Target::app, "No display found: running headless");
    return serve_headless(start_up());
}

}  // namespace korvel::app
