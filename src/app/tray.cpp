#include "app/desktop.hpp"
#include "app/log_target.hpp"
#include "shell/log_target.hpp"
#include "sync/sync.hpp"

namespace korvel::app {
namespace {

// The tray's Sync Now runs the same sync as cmd_sync_now; with no page to answer,
// its outcome goes to the log.
Task<void> tray_sync(CommandContext ctx) {
    auto job = sync::cmd_sync_now(std::move(ctx));
    auto result = co_await std::move(job);
    if (result) {
        log::info(shell::k_tray_log, "{}", *result);
    } else {
        log::error(shell::k_tray_log, "Sync failed: {}", result.error());
    }
}

}  // namespace

void show_and_focus(shell::Shell& shell, std::string_view label) {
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
    tray.tooltip = "Korvel POS";
    tray.items = desktop_menu();
    tray.on_menu = [&shell, ctx](std::string_view id) {
        if (id == "show_pos") {
            show_and_focus(shell, "pos");
        } else if (id == "show_status") {
            show_and_focus(shell, "status");
        } else if (id == "sync_now") {
            log::info(shell::k_tray_log, "Sync triggered from tray");
            ctx.runtime.spawn(tray_sync(ctx));
        } else if (id == "quit") {
            shell.exit(0);
        }
    };
    tray.on_icon = [&shell](shell::TrayEvent event) {
        if (event == shell::TrayEvent::double_click) show_and_focus(shell, "pos");
    };
    return shell.build_tray(std::move(tray));
}

}  // namespace korvel::app
