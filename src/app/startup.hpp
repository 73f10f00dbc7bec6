// Start-up, steps 1-7: logger, AppState, database open and the two loads, POS URL.
// Runs on the main thread before the runtime serves anything.
#pragma once

#include "database/store.hpp"
#include "state/app_state.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::app {

struct Started {
    SharedState state;
    db::DbHandle db;       // empty when the database did not open
    std::string db_error;  // the open failure, when db is empty
    std::string pos_url;   // as the settings give it (app/settings.hpp)
    // No desktop program has started on this store yet (also when the store is absent).
    bool first_start = true;
};

// The setting that records the desktop program's first start.
inline constexpr std::string_view k_first_started_key = "desktop.first_started";

// Reads an environment variable: set and valid UTF-8 is used unchanged (also when
// empty); unset or not valid UTF-8 gives the fallback.
std::string env_or(const char* name, const char* fallback);

Started start_up();

// The log file's folder, beside the database: <user data folder>/korvel-pos/logs.
std::filesystem::path log_folder();

// The loggers: standard error with KORVEL_LOG's filter, and the rotating log file
// "korvel-pos.log" in log_folder() at INFO (5 files of 1 MB).
void start_logging();

}  // namespace korvel::app
