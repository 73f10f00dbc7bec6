// Start-up, steps 1-7: logger, AppState, database open and the two loads, POS URL.
// Runs on the main thread before the runtime serves anything.
#pragma once

#include "database/store.hpp"
#include "state/app_state.hpp"

#include <string>
#include <string_view>

namespace korvel::app {

struct Started {
    SharedState state;
    db::DbHandle db;       // empty when the database did not open
    std::string db_error;  // the open failure, when db is empty
    std::string pos_url;   // as read from the environment (or the default)
    // No desktop program has started on this store yet (also when the store is absent).
    bool first_start = true;
};

// The setting that records the desktop program's first start.
inline constexpr std::string_view k_first_started_key = "desktop.first_started";

// Reads an environment variable: set and valid UTF-8 is used unchanged (also when
// empty); unset or not valid UTF-8 gives the fallback.
std::string env_or(const char* name, const char* fallback);

Started start_up();

}  // namespace korvel::app
