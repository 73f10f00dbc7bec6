// The inventory sync: one GET of the paired shop's available stock from the cloud API,
// stored into stock_entries on the blocking pool. The HTTP exchange never occupies the
// blocking pool or blocks a runtime worker.
#pragma once

#include "app/command_context.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace korvel::sync {

// "Synced N entries", or the failure text of the step that failed.
Task<Result<std::string>> cmd_sync_now(app::CommandContext ctx);

// Writes the entries (skipping those without a non-empty string "id") and last_sync_at;
// returns the number written. Blocking: runs on the blocking pool.
Result<size_t> store_stock_entries(const std::vector<nlohmann::json>& entries, const std::string& sync_time,
                                   const db::DbHandle& db);

// UTC now as RFC 3339 with +00:00 and the fewest fraction digits (0, 3, 6 or 9) that are exact.
std::string sync_time_now();

}  // namespace korvel::sync
