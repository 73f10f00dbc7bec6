// What every desktop command, one-shot subcommand and print server request works with:
// the runtime, the shared state, the database handle (empty when the store did not open)
// and the printers' queues that the print server uses too (absent in one-shot
// subcommands). The print server's context is this one with the connection's peer
// beside it, so a route hands it to a command as it is.
#pragma once

#include "database/store.hpp"
#include "printer/print_queue.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace korvel {

// Who runs the command. A one-shot subcommand's in-memory state ends with it, so a setting
// that was not stored is its failure; the running program keeps the setting in memory and
// only logs the failed save.
enum class Caller { running_program, one_shot };

struct CommandContext {
    Runtime& runtime;
    SharedState state;
    db::DbHandle db;
    std::shared_ptr<printer::PrintQueues> printers = nullptr;
    Caller caller = Caller::running_program;

    bool one_shot() const { return caller == Caller::one_shot; }
};

// The queues of the program's printers.
inline std::shared_ptr<printer::PrintQueues> make_print_queues() { return std::make_shared<printer::PrintQueues>(); }

}  // namespace korvel
