// The background services that both the desktop start-up hook and headless mode start.
#pragma once

#include "app/startup.hpp"
#include "runtime/runtime.hpp"

#include <functional>

namespace korvel::app {

// Starts the print server as a detached task on the runtime; when it ends with an
// error the task logs "HTTP server failed: <error>", calls on_end (when given) and ends.
void start_print_server_task(Runtime& runtime, const Started& started, std::function<void()> on_end = {});

}  // namespace korvel::app
