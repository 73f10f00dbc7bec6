// The host names a shop lets the print server answer besides its own (setting
// "server.allowed_hosts", `korvel-pos set-allowed-hosts`). The program holds them in
// AppState::allowed_host_names, normalised, where the print server's Host check
// (http_server/host_check.hpp) reads them; start-up, the command and the reload of a
// change made by another process put them there with apply_allowed_hosts().
#pragma once

#include "state/command_context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvel::commands {

// A name as stored in the setting: lower case, no trailing dot; empty when the text is
// not a host name (letters, digits, '-', '_' and dots).
std::string normalise_host_name(std::string_view name);

// The names as the Host check compares them; those that are no host name are left out.
void apply_allowed_hosts(AppState& state, const std::vector<std::string>& names);

// Stores the names (none clears the list) and applies them: "Allowed host names saved",
// "Allowed host names cleared", the refusal of a text that is no host name ("'…' is not
// a host name"; nothing changes), or "Allowed host names not saved: " and the cause.
[[nodiscard]] Task<Result<std::string>> cmd_set_allowed_hosts(CommandContext ctx, std::vector<std::string> names);

}  // namespace korvel::commands
