// The notification-area icon with its menu, and the main loop it lives on.
// Windows: Shell_NotifyIcon on a hidden window of the class "KorvelPosTray", with the
// icon resource k_icon_resource of the executable (tray.rc, compiled into every
// executable that links this module).
//
// Threads: create, run and the handlers belong to one thread, the one that runs the loop;
// post() and quit() may be called from any thread.
#pragma once

#include "runtime/expected.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tray {

inline constexpr int k_icon_resource = 1;

// A menu entry; an empty id is a separator. The entry at position i (from 0, separators
// counted) is the menu command 1 + i.
struct MenuItem {
    std::string id;
    std::string label;
};

struct TrayOptions {
    std::string tooltip;
    std::vector<MenuItem> items;
    std::function<void(std::string_view id)> on_menu;
    std::function<void()> on_double_click;
};

class Tray {
public:
    // Creates the hidden window and the icon; "Tray icon failed: " and the cause.
    [[nodiscard]] static Result<std::unique_ptr<Tray>> create(TrayOptions options);

    virtual ~Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Runs the loop (the icon's and every window's of this thread) until quit(); returns its code.
    virtual int run() = 0;
    virtual void quit(int code) = 0;

    // Runs fn on the loop's thread.
    virtual void post(std::function<void()> fn) = 0;

protected:
    Tray() = default;
};

}  // namespace korvel::tray
