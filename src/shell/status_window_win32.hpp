// The native status window of the Win32 shell: the facts of the status page (printer, LAN
// address and port, the pairing QR code, last sync, auto-start) with its actions, and the
// settings in the same window: the printer page (Save, Test print) and the pages it opens
// (receipt, program, network access), each with its own Save, all rows of setting_fields().
// Everything it shows and does goes through the shell's command registry, the commands
// the status page calls, so it works when the print server could not start (port taken)
// and adds nothing to what port 3977 serves.
//
// Keyboard: Tab moves through the controls in order, Enter presses the view's default
// button (Open POS, the page's Save), Escape goes back (to the printer page, then to the
// overview) or hides the window.
// DPI aware (laid out again when the window moves to a monitor of another scale), in the
// system's message font.
//
// Threads: the shell's main thread only.
#pragma once

#include "runtime/expected.hpp"
#include "shell/settings_fields.hpp"
#include "shell/shell.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <string_view>

namespace korvel::shell {

struct StatusWindowOptions {
    // Calls a command of the registry; the reply comes back on the main thread.
    std::function<void(std::string_view command, const Json& args, Reply reply)> call;
    // The user asked to close the window (its close box, Escape on the overview).
    std::function<void()> on_close;
};

// Control ids of the window's parts, so that tests can read and press them. The settings'
// fields have the ids of their rows in setting_fields().
enum StatusControl : int {
    k_printer_text = 101,
    k_address_text,
    k_last_sync_text,
    k_autostart_box,
    k_sync_button,
    k_open_pos_button,
    k_settings_button,
    k_back_button = 120,
    k_save_button,
    k_save_result,
    k_test_print_button,
    k_test_print_result,
    k_open_drawer_button,
    k_open_drawer_result,
    // The program page's tools, which share one outcome line.
    k_log_folder_button,
    k_support_file_button,
    k_tools_result,
    // The printer page's buttons that open the other pages, in settings_pages() order.
    k_receipt_page_button = 130,
    k_program_page_button,
    k_network_page_button,
};

// Each page of the settings has its own Back, Save and Save's outcome.
struct PageControls {
    int back, save, result;
};
constexpr PageControls page_controls(SettingsPage page) {
    switch (page) {
        case SettingsPage::receipt: return {140, 141, 142};
        case SettingsPage::program: return {150, 151, 152};
        case SettingsPage::network: return {160, 161, 162};
        case SettingsPage::printer: break;
    }
    return {k_back_button, k_save_button, k_save_result};
}
// The hint under a field that has one.
constexpr int note_id(int field_id) { return field_id + 500; }

class StatusWindow {
public:
    // Creates the window hidden (class "KorvelPosStatus"); "Status window failed: " and the cause.
    [[nodiscard]] static Result<std::unique_ptr<StatusWindow>> create(StatusWindowOptions options);

    virtual ~StatusWindow() = default;
    StatusWindow(const StatusWindow&) = delete;
    StatusWindow& operator=(const StatusWindow&) = delete;

    // Shows the window and asks for fresh facts, then every 5 s while it is visible.
    virtual void show() = 0;
    virtual void hide() = 0;
    // Brings it to the front with the keyboard focus.
    virtual void focus() = 0;
    virtual HWND handle() const = 0;
    // For the message loop: the window's keyboard handling (Tab, Enter, Escape).
    virtual bool dialog_message(MSG& message) = 0;

protected:
    StatusWindow() = default;
};

}  // namespace korvel::shell
