// LAN access in the running program: the bridge's commands change it through here, and
// apply_stored_lan_access() is the step that makes the print server follow a change that
// a one-shot command wrote to the store.
#pragma once

#include "commands/lan_access.hpp"
#include "database/lan_access.hpp"
#include "state/command_context.hpp"

#include <nlohmann/json.hpp>

namespace korvel::app {

// cmd_set_lan_access: saves the mode (and key), applies it to the print server at once
// and answers commands::lan_access_reply.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> set_lan_access(CommandContext ctx, db::LanAccess mode,
                                                                  commands::DeviceKey key);

// Reads the mode and key from the store into AppState and applies them. Blocking: call
// it off the runtime's loop (the blocking pool or the main thread).
void apply_stored_lan_access(const SharedState& state, const db::DbHandle& db);

}  // namespace korvel::app
