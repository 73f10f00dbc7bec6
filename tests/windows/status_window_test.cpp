// The native status window on Wine's desktop: facts land in their controls, its buttons
// reach their handlers, closing only hides it.
#include "tray/status_window.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace korvel::tray {
namespace {

// Reads at most 255 characters. The zeroed buffer makes a missing control read as an empty string.
std::wstring text_of(HWND window, int id) {
    wchar_t buffer[256] = {};
    GetDlgItemTextW(window, id, buffer, 256);
    return buffer;
}

// Runs the thread's messages until none is left.
void pump() {
    MSG message;
    // PeekMessageW returns at once when the queue is empty, where GetMessageW would block the
    // test.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// What the handlers saw. The autostart values are kept in order, so a test can check each click's
// new state and not just the number of clicks.
struct Recorded {
    int refreshes = 0;
    std::vector<bool> autostart;
    int syncs = 0;
    int open_pos = 0;
};

// The handlers hold a reference to recorded, so it must outlive the window; the tests declare it
// first. A failed creation is recorded and returned as null, which callers have to check.
std::unique_ptr<StatusWindow> make_window(Recorded& recorded) {
    StatusWindowOptions options;
    options.on_refresh = [&recorded] { ++recorded.refreshes; };
    options.on_autostart = [&recorded](bool enabled) { recorded.autostart.push_back(enabled); };
    options.on_sync = [&recorded] { ++recorded.syncs; };
    options.on_open_pos = [&recorded] { ++recorded.open_pos; };
    auto window = StatusWindow::create(std::move(options));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? std::move(*window) : nullptr;
}

TEST(StatusWindow, ShowsTheFactsItIsGiven) {
    Recorded recorded;
    auto status = make_window(recorded);
    ASSERT_TRUE(status);
    HWND window = FindWindowW(L"KorvelPosStatus", nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window)) << "created hidden";
    EXPECT_EQ(text_of(window, k_address_text), L"Loading...");

    status->show();
    EXPECT_TRUE(IsWindowVisible(window));
    // No messages are pumped between show() and this check, so the refresh handler has to be
    // called from within show().
    EXPECT_EQ(recorded.refreshes, 1) << "showing asks for fresh facts";

    // The last field drives the autostart box: true checks it here, false clears it in the next
    // update. The dash in the printer name also exercises the conversion to UTF-16.
    status->update({"Back counter — TM-T20", true, "192.168.1.20:3977", R"({"ip":"192.168.1.20","port":3977})",
                    "2026-12-16T05:40:12.100+00:00", true});
    EXPECT_EQ(text_of(window, k_printer_text), L"Back counter — TM-T20");
    EXPECT_EQ(text_of(window, k_address_text), L"192.168.1.20:3977");
    EXPECT_EQ(text_of(window, k_last_sync_text), L"2026-12-16T05:40:12.100+00:00");
    EXPECT_EQ(SendDlgItemMessageW(window, k_autostart_box, BM_GETCHECK, 0, 0), BST_CHECKED);

    status->update({"Disconnected", false, "192.168.1.20:3977", "", "Never", false});
    EXPECT_EQ(text_of(window, k_printer_text), L"Disconnected");
    EXPECT_EQ(SendDlgItemMessageW(window, k_autostart_box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    // If update() triggered the handler, displaying the current setting would be taken for a
    // user's request to change it.
    EXPECT_TRUE(recorded.autostart.empty()) << "setting the box is not a click";

    // A message sent to a window of the same thread runs its procedure directly, so the effect is
    // visible without pumping.
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(window)) << "closing hides";
    EXPECT_EQ(FindWindowW(L"KorvelPosStatus", nullptr), window) << "and keeps the window";
}

TEST(StatusWindow, ItsButtonsReachTheirHandlers) {
    Recorded recorded;
    auto status = make_window(recorded);
    ASSERT_TRUE(status);
    HWND window = FindWindowW(L"KorvelPosStatus", nullptr);
    status->show();
    pump();

    // BM_CLICK acts like a user's press and release. The box starts unchecked, so two clicks
    // report true and then false.
    SendDlgItemMessageW(window, k_autostart_box, BM_CLICK, 0, 0);
    SendDlgItemMessageW(window, k_autostart_box, BM_CLICK, 0, 0);
    EXPECT_EQ(recorded.autostart, (std::vector<bool>{true, false}));

    SendDlgItemMessageW(window, k_sync_button, BM_CLICK, 0, 0);
    EXPECT_EQ(recorded.syncs, 1);
    // The handler here only counts, so the busy label stays until show_sync_result replaces it
    // with the outcome.
    EXPECT_EQ(text_of(window, k_sync_button), L"Syncing...");
    status->show_sync_result("Synced 12 entries");
    EXPECT_EQ(text_of(window, k_sync_button), L"Synced 12 entries");

    SendDlgItemMessageW(window, k_open_pos_button, BM_CLICK, 0, 0);
    EXPECT_EQ(recorded.open_pos, 1);
}

}  // namespace
}  // namespace korvel::tray
