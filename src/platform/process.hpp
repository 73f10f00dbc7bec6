// The running process: where its executable is, and the stop request that ends a
// headless run (SIGINT or SIGTERM on Linux; Ctrl+C, Ctrl+Break, closing the console, log-off
// or shut-down on Windows).
#pragma once

#include "runtime/expected.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::platform {

// The full path of the running executable; the failure text is the system's.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// Installs the stop handlers, once; a stop that comes after this is kept for wait_for_stop().
void install_stop_handlers();

// Blocks until a stop comes (a signal or request_stop()). Call install_stop_handlers() first.
void wait_for_stop();

// A stop from within the program; safe from any thread.
void request_stop();

// The program's arguments in UTF-8 (argv[0] first). Windows reads its own UTF-16 command
// line, whatever the ANSI code page; Linux takes argv as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Standard streams as on Linux: binary (no "\r\n" translation). A Windows program of
// the GUI subsystem that was started from a console without redirected streams
// writes to that console (it attaches to its parent's); started from the Start menu or
// at logon it has none, and no console window is ever made for it.
void prepare_standard_streams();

// Whether the session has a display for windows and a tray: on Linux DISPLAY or
// WAYLAND_DISPLAY; an interactive Windows session always has its desktop.
bool has_display();

}  // namespace korvel::platform
