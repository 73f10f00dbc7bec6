// The tray on Wine's notification area: the icon is added, menu commands and icon events
// posted to its hidden window reach the handlers, and Quit ends the loop.
#include "tray/tray.hpp"

#include "tray/browser.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <thread>
#include <vector>

namespace korvel::tray {
namespace {

constexpr UINT k_icon_message = WM_APP + 1;

struct Recorded {
    std::vector<std::string> menu;
    int double_clicks = 0;
};

TrayOptions options(Recorded& recorded, Tray** tray) {
    TrayOptions options;
    options.tooltip = "Korvel POS";
    options.items = {
        {"open_pos", "Open POS"}, {"show_status", "Show Status"}, {"", ""}, {"sync_now", "Sync Now"}, {"", ""},
        {"quit", "Quit"}};
    options.on_menu = [&recorded, tray](std::string_view id) {
        recorded.menu.emplace_back(id);
        if (id == "quit") (*tray)->quit(0);
    };
    options.on_double_click = [&recorded] { ++recorded.double_clicks; };
    return options;
}

HWND tray_window() { return FindWindowW(L"KorvelPosTray", nullptr); }

TEST(Tray, MenuCommandsAndIconEventsReachTheirHandlers) {
    struct Case {
        const char* what;
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
        std::vector<std::string> menu;
        int double_clicks;
    };
    const std::vector<Case> cases = {
        {"first item", WM_COMMAND, 1, 0, {"open_pos"}, 0},
        {"second item", WM_COMMAND, 2, 0, {"show_status"}, 0},
        {"after a separator", WM_COMMAND, 4, 0, {"sync_now"}, 0},
        {"a separator", WM_COMMAND, 3, 0, {}, 0},
        {"past the last item", WM_COMMAND, 7, 0, {}, 0},
        {"no item", WM_COMMAND, 0, 0, {}, 0},
        {"left double click", k_icon_message, 0, MAKELPARAM(WM_LBUTTONDBLCLK, 1), {}, 1},
        {"right double click", k_icon_message, 0, MAKELPARAM(WM_RBUTTONDBLCLK, 1), {}, 1},
        {"pointer move", k_icon_message, 0, MAKELPARAM(WM_MOUSEMOVE, 1), {}, 0},
    };
    // One tray for every case: creating one waits for Wine's notification area.
    Recorded recorded;
    Tray* raw = nullptr;
    auto tray = Tray::create(options(recorded, &raw));
    ASSERT_TRUE(tray) << tray.error();
    raw = tray->get();
    HWND window = tray_window();
    ASSERT_NE(window, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorded = {};
        ASSERT_TRUE(PostMessageW(window, c.message, c.wparam, c.lparam));
        // Quit comes last, so the loop has seen the message under test when it ends.
        ASSERT_TRUE(PostMessageW(window, WM_COMMAND, 6, 0));
        EXPECT_EQ(raw->run(), 0);
        auto expected = c.menu;
        expected.push_back("quit");
        EXPECT_EQ(recorded.menu, expected);
        EXPECT_EQ(recorded.double_clicks, c.double_clicks);
    }
}

TEST(Tray, WorkPostedFromAnotherThreadRunsOnTheLoopAndQuitEndsIt) {
    Recorded recorded;
    Tray* raw = nullptr;
    auto tray = Tray::create(options(recorded, &raw));
    ASSERT_TRUE(tray) << tray.error();
    raw = tray->get();
    const DWORD loop_thread = GetCurrentThreadId();
    DWORD ran_on = 0;
    std::thread other([&] {
        raw->post([&] { ran_on = GetCurrentThreadId(); });
        raw->quit(3);
    });
    EXPECT_EQ(raw->run(), 3);
    other.join();
    EXPECT_EQ(ran_on, loop_thread);
}

TEST(Tray, TheIconIsRemovedWithTheTray) {
    Recorded recorded;
    Tray* raw = nullptr;
    {
        auto tray = Tray::create(options(recorded, &raw));
        ASSERT_TRUE(tray) << tray.error();
        ASSERT_NE(tray_window(), nullptr);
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
}  // namespace korvel::tray
