#include "platform/process.hpp"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace korvel::platform {
namespace {

sem_t g_stop;

void on_stop_signal(int) { sem_post(&g_stop); }  // async-signal-safe

}  // namespace

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return path;
}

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

void wait_for_stop() {
    while (sem_wait(&g_stop) == -1 && errno == EINTR) {
    }
}

void request_stop() { sem_post(&g_stop); }

}  // namespace korvel::platform

namespace korvel::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_standard_streams() {}

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name); value && *value) return true;
    }
    return false;
}

}  // namespace korvel::platform
