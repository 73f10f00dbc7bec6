// What every desktop command and one-shot subcommand works with: the runtime, the
// shared state and the database handle (empty when the store did not open).
#pragma once

#include "app/app_state.hpp"
#include "database/store.hpp"
#include "runtime/runtime.hpp"

namespace korvel::app {

struct CommandContext {
    Runtime& runtime;
    SharedState state;
    db::DbHandle db;
    // A one-shot subcommand: its in-memory state ends with it, so a setting that was not
    // stored is its failure. The running program keeps the setting in memory and only
    // logs the failed save.
    bool one_shot = false;
};

}  // namespace korvel::app
