// The job log (every printer job's outcome, kept in the store) and the reprint of the
// last receipt. Run on the runtime; the store is written and read on the blocking pool.
#pragma once

#include "state/command_context.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace korvel::commands {

// From now on every job of ctx.printers goes to the store's job log, in the order the
// jobs end. Without a database or printers it does nothing.
void install_job_log(const CommandContext& ctx);

// GET /print/jobs: the kept jobs, newest first, each with id, time, kind, invoiceNumber
// (null but for receipts), copy, bytes, acknowledged, ok and message; an empty array
// without a database.
[[nodiscard]] Task<nlohmann::ordered_json> print_jobs_reply(CommandContext ctx);

// Sends the last receipt again through the printer's queue, to the configured printer:
// "Receipt <number> printed again (<n> copies)", or "No printer configured", "No receipt
// to reprint", the printer's refusal, a full queue, or "Reprint failed on copy <n>: <e>".
[[nodiscard]] Task<Result<std::string>> cmd_reprint_last(CommandContext ctx);

}  // namespace korvel::commands
