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
};

}  // namespace korvel::app
