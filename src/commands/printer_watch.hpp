// Checking the printer in the background (the setting printer.watch, off by default):
// with it on, a probe connection through the printer's queue tells whether the printer
// is reachable, at start, when the printer configuration changes and when the status is
// read while what is known is older than 10 s; never more often. With it off, nothing
// connects to the printer but a job.
#pragma once

#include "state/command_context.hpp"

#include <chrono>
#include <string>

namespace korvel::commands {

inline constexpr std::chrono::seconds k_printer_knowledge_fresh{10};

// Starts a probe when the setting is on and one is due; returns at once.
void watch_printer(const CommandContext& ctx);

// cmd_set_printer_watch / set-printer --watch: "Printer settings saved", or the save's failure.
[[nodiscard]] Task<Result<std::string>> cmd_set_printer_watch(CommandContext ctx, bool enabled);

}  // namespace korvel::commands
