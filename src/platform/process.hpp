// The running process: where its executable is, and the stop request that ends a
// headless run (SIGINT or SIGTERM on Linux; Ctrl+C, Ctrl+Break, closing the console, log-off
// or shut-down on Windows).
#pragma once

#include "runtime/expected.hpp"

#include <filesystem>

namespace korvel::platform {

// The full path of the running executable; the failure text is the system's.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// Installs the stop handlers, once; a stop that comes after this is kept for wait_for_stop().
void install_stop_handlers();

// Blocks until a stop comes (a signal or request_stop()). Call install_stop_handlers() first.
void wait_for_stop();

// A stop from within the program; safe from any thread.
void request_stop();

}  // namespace korvel::platform
