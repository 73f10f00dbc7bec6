/*
 * Starts background probes of the configured printer and records what they find. watch_printer
 * checks the settings, claims the probe and spawns it without waiting; run_probe then awaits the
 * result.
 */
#include "commands/printer_watch.hpp"

#include "commands/commands.hpp"

#include <tuple>

namespace korvel::commands {
namespace {

// Parameters are taken by value because the coroutine outlives the call that spawned it.
Task<void> run_probe(SharedState state, std::shared_ptr<printer::PrintQueues> printers, std::string address,
                     printer::PrinterTarget target, bool ask_status) {
    auto probing = printers->probe(std::move(target), ask_status);
    auto outcome = co_await std::move(probing);
    // With a full queue the probe did not run, so there is nothing to note about the printer.
    if (outcome.end != printer::JobOutcome::End::queue_full) note_probe(state, address, outcome.reached, outcome.model);
}

}  // namespace

void watch_printer(const CommandContext& ctx) {
    if (!ctx.printers) return;
    auto [address, target, settings] = ctx.state->with([](const AppState& s) {
        return std::tuple{s.printer_config.printer_address, printer_target(s), s.printer_settings};
    });
    if (!settings.watch || !address || !target) return;
    // Comes last, so that a probe is claimed only when it will also be spawned.
    if (!ctx.printers->claim_probe(*target, k_printer_knowledge_fresh)) return;
    ctx.runtime.spawn(run_probe(ctx.state, ctx.printers, *address, *target, settings.status_query));
}

Task<Result<std::string>> cmd_set_printer_watch(CommandContext ctx, bool enabled) {
    db::PrinterSettingsChange change;
    change.watch = enabled;
    auto saving = cmd_set_printer_settings(ctx, change);
    auto saved = co_await std::move(saving);
    if (saved) watch_printer(ctx);
    co_return saved;
}

}  // namespace korvel::commands
