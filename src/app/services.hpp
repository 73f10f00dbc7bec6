// The background services that both the desktop start-up hook and headless mode start.
#pragma once

#include "app/command_context.hpp"

namespace korvel::app {

// Starts the print server as a detached task on the runtime, printing through the
// context's queues; when it ends with an error the task logs "HTTP server failed: <error>".
void start_print_server_task(const CommandContext& ctx);

}  // namespace korvel::app
