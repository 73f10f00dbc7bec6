// What every desktop command and one-shot subcommand works with: the runtime, the
// shared state, the database handle (empty when the store did not open) and the
// printers' queues that the print server uses too (absent in one-shot subcommands).
#pragma once

#include "database/store.hpp"
#include "printer/print_queue.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace korvel {

struct CommandContext {
    Runtime& runtime;
    SharedState state;
    db::DbHandle db;
    // A one-shot subcommand: its in-memory state ends with it, so a setting that was not
    // stored is its failure. The running program keeps the setting in memory and only
    // logs the failed save.
    bool one_shot = false;
    std::shared_ptr<printer::PrintQueues> printers = nullptr;
};

// The queues of the program's printers.
inline std::shared_ptr<printer::PrintQueues> make_print_queues() { return std::make_shared<printer::PrintQueues>(); }

}  // namespace korvel
