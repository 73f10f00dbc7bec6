// The long-running modes: headless (print bridge only) and the desktop program.
#pragma once

#include "app/startup.hpp"

namespace korvel::app {

enum class HeadlessReason { asked, no_display };

// Start-up, the print server, then a wait for SIGINT/SIGTERM; returns the exit code 0.
int run_headless(HeadlessReason reason);

// The same after start-up has run (the desktop falls back to it when no shell can start).
int serve_headless(const Started& started);

// The desktop program with windows and tray; returns the exit code.
int run_desktop();

}  // namespace korvel::app
