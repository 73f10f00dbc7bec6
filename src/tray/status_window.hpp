// The status window of the Windows desktop mode: a small native window with the facts
// of the status page (printer, LAN address and port, the pairing QR code, last sync,
// auto-start) and its actions. Native rather than a page in the browser: it reads the
// facts through the same commands as the page, in the process, so it works when the
// print server could not start (port taken), and it adds nothing to what port 3977 serves.
//
// Threads: the loop's thread (see tray.hpp) only.
#pragma once

#include "runtime/expected.hpp"

#include <functional>
#include <memory>
#include <string>

namespace korvel::tray {

struct StatusFacts {
    std::string printer;  // "Disconnected", "Connected" or the printer's name
    bool printer_connected = false;
    std::string address;    // "<LAN address>:3977"
    std::string qr_text;    // what the pairing QR code holds
    std::string last_sync;  // the time, or "Never"
    bool autostart = false;
};

struct StatusWindowOptions {
    // Asked when the window is shown and every 5 s while it is visible; the answer comes
    // back through update().
    std::function<void()> on_refresh;
    std::function<void(bool enabled)> on_autostart;
    std::function<void()> on_sync;
    std::function<void()> on_open_pos;
};

// Control ids of the window's parts, so that tests can read and press them.
enum StatusControl : int {
    k_printer_text = 101,
    k_address_text,
    k_last_sync_text,
    k_autostart_box,
    k_sync_button,
    k_open_pos_button,
};

class StatusWindow {
public:
    // Creates the window hidden (class "KorvelPosStatus"); "Status window failed: " and the cause.
    [[nodiscard]] static Result<std::unique_ptr<StatusWindow>> create(StatusWindowOptions options);

    virtual ~StatusWindow() = default;
    StatusWindow(const StatusWindow&) = delete;
    StatusWindow& operator=(const StatusWindow&) = delete;

    // Shows it in front with the focus, and asks for fresh facts. Closing it only hides it.
    virtual void show() = 0;
    virtual void update(const StatusFacts& facts) = 0;
    // The Sync Now button's text: the sync's answer, back to "Sync Now" after 3 s.
    virtual void show_sync_result(const std::string& text) = 0;

protected:
    StatusWindow() = default;
};

}  // namespace korvel::tray
