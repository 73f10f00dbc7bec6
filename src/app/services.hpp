// The background services that both the desktop start-up hook and headless mode start.
#pragma once

#include "state/command_context.hpp"

#include <functional>

namespace korvel::app {

// Starts the print server as a detached task on the runtime, printing through the
// context's queues; when it ends with an error the task logs "HTTP server failed: <error>",
// calls on_end (when given) and ends.
void start_print_server_task(const CommandContext& ctx, std::function<void()> on_end = {});

}  // namespace korvel::app
