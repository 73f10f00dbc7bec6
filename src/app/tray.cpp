#include "app/desktop.hpp"
#include "app/log_target.hpp"
#include "printer/device.hpp"
#include "shell/log_target.hpp"
#include "sync/sync.hpp"

#include <memory>
#include <optional>

namespace korvel::app {
namespace {

// The tray's Sync Now runs the same sync as cmd_sync_now; with no page to answer, its
// outcome goes to the log, and a failure to a notification from the tray too.
Task<void> tray_sync(shell::Shell& shell, CommandContext ctx) {
    auto job = sync::cmd_sync_now(std::move(ctx));
    auto result = co_await std::move(job);
    if (result) {
        log::info(shell::k_tray_log, "{}", *result);
    } else {
        log::error(shell::k_tray_log, "Sync failed: {}", result.error());
        shell.dispatch([&shell, text = sync_failure_notice(result.error())] {
            if (!shell.notify(std::string(k_sync_failed_title), text)) {
                log::info(shell::k_tray_log, "Sync failure not shown: this desktop shows no notifications");
            }
        });
    }
}

// Tells the tray of every end of a job or probe at the configured printer. The look shown
// lives on the main thread, so the tray is changed only when what it says changes.
void watch_printer_trouble(shell::Shell& shell, const CommandContext& ctx) {
    if (!ctx.printers) return;
    auto shown = std::make_shared<std::optional<std::string>>();  // the trouble shown; main thread only
    ctx.printers->set_watcher(
        [&shell, state = ctx.state, shown](const printer::PrinterTarget& target, const printer::JobOutcome& outcome) {
            auto configured = state->with([](const AppState& s) { return printer_target(s); });
            // A job for a printer that has been replaced says nothing about the new one.
            if (!configured || configured->type != target.type ||
                printer::target_name(*configured) != printer::target_name(target)) {
                return;
            }
            shell.dispatch([&shell, shown, trouble = printer_trouble(outcome)] {
                if (*shown == trouble) return;
                *shown = trouble;
                auto look = tray_look(trouble);
                shell.set_tray_state(look.icon, look.tooltip);
                if (trouble) {
                    log::info(shell::k_tray_log, "Printer trouble shown in the tray: {}", *trouble);
                } else {
                    log::info(shell::k_tray_log, "Printer trouble cleared from the tray");
                }
            });
        });
}

}  // namespace

std::optional<std::string> printer_trouble(const printer::JobOutcome& outcome) {
    using End = printer::JobOutcome::End;
    if (outcome.end == End::done || outcome.end == End::queue_full) return std::nullopt;
    if (outcome.message.empty()) return std::string("the printer did not take the job");
    return outcome.message;
}

TrayLook tray_look(const std::optional<std::string>& trouble) {
    if (!trouble) return {shell::TrayIcon::normal, std::string(k_tray_tooltip)};
    return {shell::TrayIcon::trouble, std::string(k_tray_tooltip) + " — the printer has a problem: " + *trouble};
}

std::string sync_failure_notice(std::string_view reason) {
    return "The stock was not brought up to date: " + std::string(reason);
}

void show_and_focus(shell::Shell& shell, std::string_view label) {
    // Focus is requested only when show reports success, which makes a missing window harmless.
    if (shell.show(label)) shell.focus(label);
}

bool on_close_requested(shell::Shell& shell, std::string_view label) {
    if (label != "pos" && label != "status") return false;
    shell.hide(label);
    log::info(k_log, "{} window hidden to tray", label);
    return true;
}

std::vector<shell::MenuItem> desktop_menu() {
    return {
        {"show_pos", "Show POS"}, {"show_status", "Show Status"}, {"", ""}, {"sync_now", "Sync Now"}, {"", ""},
        {"quit", "Quit"},
    };
}

Status build_tray(shell::Shell& shell, CommandContext ctx) {
    shell::TrayConfig tray;
    tray.tooltip = std::string(k_tray_tooltip);
    tray.items = desktop_menu();
    tray.on_menu = [&shell, ctx](std::string_view id) {
        if (id == "show_pos") {
            show_and_focus(shell, "pos");
        } else if (id == "show_status") {
            show_and_focus(shell, "status");
        } else if (id == "sync_now") {
            log::info(shell::k_tray_log, "Sync triggered from tray");
            ctx.runtime.spawn(tray_sync(shell, ctx));
        } else if (id == "quit") {
            shell.exit(0);
        }
    };
    tray.on_icon = [&shell](shell::TrayEvent event) {
        if (event == shell::TrayEvent::double_click) show_and_focus(shell, "pos");
    };
    auto built = shell.build_tray(std::move(tray));
    if (built) watch_printer_trouble(shell, ctx);
    return built;
}

}  // namespace korvel::app
