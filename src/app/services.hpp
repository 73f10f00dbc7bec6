// The background services that both the desktop start-up hook and headless mode start.
#pragma once

#include "runtime/expected.hpp"
#include "state/command_context.hpp"

#include <functional>

namespace korvel::app {

// Starts the print server as a detached task on the runtime, printing through the
// context's queues; when it ends with an error the task logs "HTTP server failed: <error>",
// calls on_end (when given) and ends.
void start_print_server_task(const CommandContext& ctx, std::function<void()> on_end = {});

}  // namespace korvel::app

namespace korvel::app {

// A sync's outcome as one line (target korvel_pos::database::sync): the reply at INFO,
// "Sync failed: <text>" at ERROR. The tray writes its own lines instead.
void log_sync_outcome(const Result<std::string>& result);

}  // namespace korvel::app
