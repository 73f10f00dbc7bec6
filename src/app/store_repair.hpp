// The way out of a store that cannot be opened, for the status page and the command line:
// the damaged file is moved aside (never deleted) and a fresh store takes its place; the
// running program uses it at once, since every copy of its DbHandle shares the one Database.
#pragma once

#include "state/command_context.hpp"

#include <nlohmann/json.hpp>

namespace korvel::app {

// cmd_repair_store: db::repaired_store_message, or "The store is open: nothing to repair",
// or the failure ("Store cannot be opened: …" when the file is not damaged but unreachable).
[[nodiscard]] Task<Result<std::string>> repair_store(CommandContext ctx);

// Opens the store into a handle that has none (after a one-shot repair-store); false when
// it still cannot be opened. Blocking: call it off the runtime's loop.
bool reopen_store(const db::DbHandle& db);

// cmd_get_store: {"open":true,"error":null} or {"open":false,"error":"<why>"}.
nlohmann::ordered_json store_reply(const db::DbHandle& db);

}  // namespace korvel::app
