// Desktop mode: the page bridge's commands, the window-event handler, the tray and
// the start-up hook, on top of the shell interface (tested with a fake shell).
// Everything here runs on the main thread unless it says otherwise.
#pragma once

#include "app/startup.hpp"
#include "runtime/expected.hpp"
#include "shell/shell.hpp"
#include "state/command_context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::app {

// Registers the desktop commands. The auto-start and window commands run on the main
// thread, where the bridge delivers them; the others run as tasks on the runtime.
void register_desktop_commands(shell::Shell& shell, CommandContext ctx);

// Show the window, then give it the focus; a missing window is no error.
void show_and_focus(shell::Shell& shell, std::string_view label);

// The window-event handler for a close request: "pos" and "status" are hidden instead
// ("<label> window hidden to tray"); true when the close was stopped.
bool on_close_requested(shell::Shell& shell, std::string_view label);

// The POS window's outage, logged once when it begins (ERROR) and when it ends (INFO).
void on_pos_outage_began(const shell::PosOutage& outage);
void on_pos_outage_ended();

// The tray menu, the same on every shell; an empty id is a separator.
std::vector<shell::MenuItem> desktop_menu();

// The tray icon with its menu (target korvel_pos::tray). It then tells printer trouble:
// every end of a job or probe at the configured printer sets its icon and tooltip.
[[nodiscard]] Status build_tray(shell::Shell& shell, CommandContext ctx);

inline constexpr std::string_view k_tray_tooltip = "Korvel POS";
inline constexpr std::string_view k_sync_failed_title = "Sync failed";

// What a job's or probe's end says of the printer: its failure text, or nothing when it
// went well (a full queue says nothing of the printer either).
std::optional<std::string> printer_trouble(const printer::JobOutcome& outcome);

// The tray's icon and tooltip for that: the usual ones without trouble.
struct TrayLook {
    shell::TrayIcon icon = shell::TrayIcon::normal;
    std::string tooltip;
};
TrayLook tray_look(const std::optional<std::string>& trouble);

// The text of the notification when the tray's Sync Now failed.
std::string sync_failure_notice(std::string_view reason);

// The POS window's address: the POS URL when it is an absolute URL, else the default.
std::string pos_window_url(const std::string& pos_url);

// The origin of the POS page admitted to the page bridge: "" when the page is plain http
// from another computer (logged once), or has no origin.
std::string bridge_origin(const std::string& pos_url);

// Sends the POS window to the POS address that AppState holds now; any thread.
void show_pos_address(shell::Shell& shell, const SharedState& state);

// The start-up hook: POS window, print server, tray, "Korvel POS Desktop started". A shell
// without a POS window shows the status window instead at the first start.
void on_started(shell::Shell& shell, CommandContext ctx, const Started& started);

// The status window of a first start, and the setting that records it.
void show_first_start(shell::Shell& shell, const CommandContext& ctx);
void on_started(shell::Shell& shell, CommandContext ctx, const Started& started);

}  // namespace korvel::app
