// The inventory sync: one GET of the paired shop's available stock from the cloud API,
// stored into stock_entries on the blocking pool. The HTTP exchange never occupies the
// blocking pool or blocks a runtime worker (see http_client.hpp), and a sync cannot
// hang: the connection must stand within 10 s and the whole exchange end within 60 s.
// The AppState lock is held only to copy the inputs and to set last_sync; the
// database lock only by the store job.
#pragma once

#include "state/command_context.hpp"
#include "sync/http_client.hpp"
#include "sync/stock_reply.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::sync {

// "Synced N entries", or the failure text of the step that failed.
[[nodiscard]] Task<Result<std::string>> cmd_sync_now(CommandContext ctx);

// cmd_sync_now with the time-outs of the cloud request given (tests shorten them).
[[nodiscard]] Task<Result<std::string>> sync_now(CommandContext ctx, HttpTimeouts timeouts);

// The entries of a cloud reply: body.data.data if it is an array, else body.data if it
// is an array, else none. The entries are moved out of the body.
std::vector<nlohmann::json> take_entries(nlohmann::json& body);

// Writes the entries (skipping those without a non-empty string "id") and last_sync_at in
// one transaction, all or nothing; returns the number written. Blocking: runs on the
// blocking pool.
[[nodiscard]] Result<size_t> store_stock_entries(const std::vector<nlohmann::json>& entries,
                                                 const std::string& sync_time, const db::DbHandle& db);
// The same for the entries of a reply body checked by find_entry_list, read as they are stored.
[[nodiscard]] Result<size_t> store_stock_reply(std::string_view body, const EntryList& list,
                                               const std::string& sync_time, const db::DbHandle& db);

// UTC now as RFC 3339 with +00:00 and the fewest fraction digits (0, 3, 6 or 9) that are exact.
std::string sync_time_now();
std::string format_sync_time(std::chrono::sys_time<std::chrono::nanoseconds> time);

// <base>/inventory/shops/<shop id as one path segment>/available?limit=500, the base
// joined as text.
std::string stock_url(std::string_view base_url, std::string_view shop_id);

// Percent-encodes text so that it stays one path segment: every byte outside RFC 3986's
// segment characters (unreserved, sub-delims, ":" and "@") is encoded, "/", "?", "#" and
// "%" among them, and a segment "." or ".." is encoded whole so that it cannot climb the path.
std::string encode_path_segment(std::string_view segment);

}  // namespace korvel::sync
