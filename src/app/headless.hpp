// The long-running modes: headless (print bridge only) and the desktop program.
#pragma once

#include "app/startup.hpp"
#include "platform/local_channel.hpp"

#include <memory>

namespace korvel::app {

enum class HeadlessReason { asked, no_display };

// Start-up, the print server, then a wait for SIGINT/SIGTERM; returns the exit code 0.
int run_headless(HeadlessReason reason);

// The same after start-up has run (the desktop falls back to it when no shell can start);
// the channel, when given, is kept until the end.
int serve_headless(const Started& started, std::unique_ptr<platform::LocalChannel> channel = nullptr);

struct DesktopOptions {
    bool show_status = false;  // --status: the status window too (or only, when handing over)
};

// The desktop program with windows and tray; returns the exit code. When this user's
// program already runs, it shows its window instead and this start ends with 0.
int run_desktop(DesktopOptions options = {});

}  // namespace korvel::app
