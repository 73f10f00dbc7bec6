// The Win32 shell's tray on Wine's notification area: the icon is added, menu commands and
// icon events posted to its hidden window reach the handlers, work dispatched from another
// thread runs on the loop, exit ends it, and the POS is only ever handed to a browser as a
// web address.
#include "shell/browser.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <thread>
#include <vector>

namespace korvel::shell {
namespace {

constexpr UINT k_icon_message = WM_APP + 1;

struct Recorded {
    std::vector<std::string> menu;
    std::vector<TrayEvent> icon;
};

TrayConfig tray_config(Recorded& recorded, Shell& shell) {
    TrayConfig tray;
    tray.tooltip = "Korvel POS";
    tray.items = {
        {"show_pos", "Show POS"}, {"show_status", "Show Status"}, {"", ""}, {"sync_now", "Sync Now"}, {"", ""},
        {"quit", "Quit"}};
    tray.on_menu = [&recorded, &shell](std::string_view id) {
        recorded.menu.emplace_back(id);
        if (id == "quit") shell.exit(0);
    };
    tray.on_icon = [&recorded](TrayEvent event) { recorded.icon.push_back(event); };
    return tray;
}

HWND tray_window() { return FindWindowW(L"KorvelPosTray", nullptr); }

std::unique_ptr<Shell> make_shell() {
    ShellOptions options;
    options.pos_url = "http://localhost:3002";
    auto shell = create_shell(options);
    EXPECT_TRUE(shell) << (shell ? "" : shell.error());
    return shell ? std::move(*shell) : nullptr;
}

TEST(Win32Shell, MenuCommandsAndIconEventsReachTheirHandlers) {
    struct Case {
        const char* what;
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
        std::vector<std::string> menu;
        std::vector<TrayEvent> icon;
    };
    const std::vector<Case> cases = {
        {"first item", WM_COMMAND, 1, 0, {"show_pos"}, {}},
        {"second item", WM_COMMAND, 2, 0, {"show_status"}, {}},
        {"after a separator", WM_COMMAND, 4, 0, {"sync_now"}, {}},
        {"a separator", WM_COMMAND, 3, 0, {}, {}},
        {"past the last item", WM_COMMAND, 7, 0, {}, {}},
        {"no item", WM_COMMAND, 0, 0, {}, {}},
        {"left double click", k_icon_message, 0, MAKELPARAM(WM_LBUTTONDBLCLK, 1), {}, {TrayEvent::double_click}},
        {"right double click", k_icon_message, 0, MAKELPARAM(WM_RBUTTONDBLCLK, 1), {}, {TrayEvent::double_click}},
        {"pointer move", k_icon_message, 0, MAKELPARAM(WM_MOUSEMOVE, 1), {}, {}},
    };
    // One shell for every case: creating the icon waits for Wine's notification area.
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    Recorded recorded;
    ASSERT_TRUE(shell->build_tray(tray_config(recorded, *shell)));
    HWND window = tray_window();
    ASSERT_NE(window, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorded = {};
        // Quit comes last, so the loop has seen the message under test when it ends.
        const int code = shell->run([&] {
            ASSERT_TRUE(PostMessageW(window, c.message, c.wparam, c.lparam));
            ASSERT_TRUE(PostMessageW(window, WM_COMMAND, 6, 0));
        });
        EXPECT_EQ(code, 0);
        auto expected = c.menu;
        expected.push_back("quit");
        EXPECT_EQ(recorded.menu, expected);
        EXPECT_EQ(recorded.icon, c.icon);
    }
}

TEST(Win32Shell, WorkDispatchedFromAnotherThreadRunsOnTheLoopAndExitEndsIt) {
    auto shell = make_shell();
    ASSERT_TRUE(shell);
    const DWORD loop_thread = GetCurrentThreadId();
    std::vector<DWORD> ran_on;
    std::thread other;
    const int code = shell->run([&] {
        other = std::thread([&] {
            // A burst: each job runs, in order, on the loop's thread.
            for (int i = 0; i < 500; ++i) shell->dispatch([&] { ran_on.push_back(GetCurrentThreadId()); });
            shell->exit(3);
        });
    });
    other.join();
    EXPECT_EQ(code, 3);
    ASSERT_EQ(ran_on.size(), 500u);
    for (DWORD id : ran_on) EXPECT_EQ(id, loop_thread);
}

TEST(Win32Shell, WindowsByLabelAndTheIconGoesWithTheShell) {
    {
        auto shell = make_shell();
        ASSERT_TRUE(shell);
        Recorded recorded;
        ASSERT_TRUE(shell->build_tray(tray_config(recorded, *shell)));
        EXPECT_FALSE(shell->build_tray(tray_config(recorded, *shell))) << "one tray";
        shell->run([&] {
            EXPECT_FALSE(shell->navigate("pos", "http://localhost:3002")) << "no POS window to navigate";
            EXPECT_FALSE(shell->show("other"));
            EXPECT_TRUE(shell->show("status"));
            HWND status = FindWindowW(L"KorvelPosStatus", nullptr);
            EXPECT_TRUE(status && IsWindowVisible(status));
            EXPECT_TRUE(shell->hide("status"));
            EXPECT_FALSE(IsWindowVisible(status));
            shell->exit(0);
        });
        // The icon exists: modifying it succeeds.
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = tray_window();
        data.uID = 1;
        data.uFlags = NIF_TIP;
        EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    }
    EXPECT_EQ(tray_window(), nullptr);
}

// Only web addresses reach ShellExecute; anything else could start a program. (A web address
// itself is not opened here: Wine would hand it to the host's browser.)
TEST(Browser, OnlyWebAddressesAreOpened) {
    struct Case {
        const char* url;
        bool web;
    };
    const std::vector<Case> cases = {
        {"http://localhost:3002", true},
        {"HTTPS://pos.example.com/till", true},
        {"https://", false},
        {"http:/x", false},
        {"file:///C:/Windows/System32/calc.exe", false},
        {"calc.exe", false},
        {"C:\\Windows\\notepad.exe", false},
        {"javascript:alert(1)", false},
        {"https://pos.example.com/\r\ncalc", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_web_address(c.url), c.web);
        if (!c.web) {
            EXPECT_EQ(open_in_browser(c.url).error(), std::string("Not a web address: ") + c.url);
        }
    }
}

}  // namespace
}  // namespace korvel::shell
