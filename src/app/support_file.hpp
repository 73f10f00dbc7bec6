// The support file a shop sends when asking for help: one zip with the log files, the
// settings without secrets, the last job outcomes and the program's version.
#pragma once

#include "app/startup.hpp"
#include "runtime/expected.hpp"
#include "runtime/zip.hpp"

#include <string>
#include <vector>

namespace korvel::app {

// The entries: version.txt, settings.txt, jobs.txt (the last 50 job outcome lines of the
// logs) and logs/<file> for each log file, oldest first. The access token appears in none
// of them: it is never logged, it is left out of the settings, and any copy of it in a
// log file is replaced by "[token removed]".
// Blocking: reads the store and the log files.
[[nodiscard]] std::vector<zip::Entry> support_entries(const SharedState& state, const db::DbHandle& db);

// Writes the zip to path: "Support file written to <path>", or "Support file not written: ".
[[nodiscard]] Result<std::string> write_support_file(const SharedState& state, const db::DbHandle& db,
                                                     const std::string& path);

}  // namespace korvel::app
