// The native status window on Wine's desktop, over a fake command registry: the facts of
// cmd_get_status land in their controls, the buttons call their commands, the settings
// view is filled from the commands' replies and Save sends what its controls hold.
#include "shell/settings_fields.hpp"
#include "shell/status_window_win32.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace korvel::shell {
namespace {

std::wstring text_of(HWND window, int id) {
    wchar_t buffer[256] = {};
    GetDlgItemTextW(window, id, buffer, 256);
    return buffer;
}

bool visible(HWND window, int id) { return IsWindowVisible(GetDlgItem(window, id)); }

// The fake registry: each command answers from the table (a Json, or an error when the
// text starts with "error: "); every call is recorded with its arguments.
struct Registry {
    std::map<std::string, Result<Json>> answers;
    std::vector<std::string> calls;

    void call(std::string_view command, const Json& args, Reply reply) {
        calls.push_back(std::string(command) + (args.empty() ? "" : " " + args.dump()));
        auto it = answers.find(std::string(command));
        reply(it == answers.end() ? Result<Json>(fail("Command " + std::string(command) + " not found")) : it->second);
    }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& c : calls) n += c.starts_with(prefix);
        return n;
    }
};

const Json k_status =
    Json::parse(R"({"lastSyncAt":"2026-12-16T05:40:12.100+00:00","localIp":"192.168.1.20","paired":true,"port":3977,)"
                R"("printerConfig":{"connectionType":"network","paperWidth":58,"printerAddress":"10.0.0.7:9100"},)"
                R"("printerConnected":true,"printerName":"Back counter — TM-T20"})");
const Json k_printer_settings =
    Json::parse(R"({"statusQuery":true,"encoding":"CP858","codePageNumber":19,"encodings":["utf-8","CP437","CP858"]})");

struct Window {
    Registry registry;
    int closes = 0;
    std::unique_ptr<StatusWindow> status;
    HWND window = nullptr;

    Window() {
        registry.answers = {{"cmd_get_status", k_status},
                            {"cmd_get_autostart", Json(false)},
                            {"cmd_get_printer_settings", k_printer_settings},
                            {"cmd_set_autostart", Json("Auto-start enabled")},
                            {"cmd_sync_now", Json("Synced 12 entries")},
                            {"cmd_show_pos", Json(nullptr)},
                            {"cmd_set_printer_config", Json("Printer config saved")},
                            {"cmd_test_print", fail("Cannot connect to printer at 10.0.0.7:9100: refused")}};
        StatusWindowOptions options;
        options.call = [this](std::string_view command, const Json& args, Reply reply) {
            registry.call(command, args, std::move(reply));
        };
        options.on_close = [this] { ++closes; };
        auto created = StatusWindow::create(std::move(options));
        EXPECT_TRUE(created) << (created ? "" : created.error());
        if (!created) return;
        status = std::move(*created);
        window = status->handle();
    }

    void click(int id) { SendDlgItemMessageW(window, id, BM_CLICK, 0, 0); }
};

TEST(StatusWindow, ShowsTheFactsOfTheStatusCommand) {
    Window w;
    ASSERT_TRUE(w.status);
    EXPECT_EQ(FindWindowW(L"KorvelPosStatus", nullptr), w.window);
    EXPECT_FALSE(IsWindowVisible(w.window)) << "created hidden";
    EXPECT_EQ(text_of(w.window, k_address_text), L"Loading...");

    w.status->show();
    EXPECT_TRUE(IsWindowVisible(w.window));
    EXPECT_EQ(w.registry.calls, (std::vector<std::string>{"cmd_get_status", "cmd_get_autostart"}));
    EXPECT_EQ(text_of(w.window, k_printer_text), L"Back counter — TM-T20");
    EXPECT_EQ(text_of(w.window, k_address_text), L"192.168.1.20:3977");
    EXPECT_EQ(text_of(w.window, k_last_sync_text), L"2026-12-16T05:40:12.100+00:00");
    EXPECT_EQ(IsDlgButtonChecked(w.window, k_autostart_box), BST_UNCHECKED);

    // The page's rules: connected without a name reads "Connected"; no sync reads "Never".
    auto status = k_status;
    status["printerName"] = nullptr;
    status["lastSyncAt"] = nullptr;
    w.registry.answers["cmd_get_status"] = status;
    w.registry.answers["cmd_get_autostart"] = Json(true);
    w.status->show();
    EXPECT_EQ(text_of(w.window, k_printer_text), L"Connected");
    EXPECT_EQ(text_of(w.window, k_last_sync_text), L"Never");
    EXPECT_EQ(IsDlgButtonChecked(w.window, k_autostart_box), BST_CHECKED);
    status["printerConnected"] = false;
    w.registry.answers["cmd_get_status"] = status;
    w.status->show();
    EXPECT_EQ(text_of(w.window, k_printer_text), L"Disconnected");

    // A reply of another shape changes nothing.
    w.registry.answers["cmd_get_status"] = Json::parse(R"({"localIp":7})");
    w.status->show();
    EXPECT_EQ(text_of(w.window, k_address_text), L"192.168.1.20:3977");

    SendMessageW(w.window, WM_CLOSE, 0, 0);
    EXPECT_EQ(w.closes, 1) << "a close is the shell's to decide";
    w.status->hide();
    EXPECT_FALSE(IsWindowVisible(w.window));
}

TEST(StatusWindow, ItsButtonsCallTheirCommands) {
    Window w;
    ASSERT_TRUE(w.status);
    w.status->show();
    w.registry.calls.clear();

    w.click(k_autostart_box);
    EXPECT_EQ(w.registry.calls, (std::vector<std::string>{R"(cmd_set_autostart {"enabled":true})"}));
    EXPECT_EQ(IsDlgButtonChecked(w.window, k_autostart_box), BST_CHECKED);
    // A refused switch keeps its state.
    w.registry.answers["cmd_set_autostart"] = fail("Registry open failed: Access denied");
    w.click(k_autostart_box);
    EXPECT_EQ(IsDlgButtonChecked(w.window, k_autostart_box), BST_CHECKED);

    w.registry.calls.clear();
    w.click(k_sync_button);
    EXPECT_EQ(text_of(w.window, k_sync_button), L"Synced 12 entries");
    EXPECT_EQ(w.registry.calls.front(), "cmd_sync_now");
    EXPECT_EQ(w.registry.count("cmd_get_status"), 1u) << "a sync refreshes Last Sync";
    w.registry.answers["cmd_sync_now"] = fail("Not paired yet");
    w.click(k_sync_button);
    EXPECT_EQ(text_of(w.window, k_sync_button), L"Sync failed");

    w.registry.calls.clear();
    w.click(k_open_pos_button);
    EXPECT_EQ(w.registry.calls, (std::vector<std::string>{"cmd_show_pos"}));
}

TEST(StatusWindow, PrinterSettingsFromTheirCommandsSaveAndTestPrint) {
    Window w;
    ASSERT_TRUE(w.status);
    w.status->show();
    w.click(k_settings_button);
    EXPECT_FALSE(visible(w.window, k_printer_text)) << "the settings take the overview's place";
    for (const auto& field : setting_fields()) {
        EXPECT_TRUE(visible(w.window, field.id)) << field.label;
    }
    const int kind = 201, address = 202, width = 203, encoding = 204, status_query = 205;
    EXPECT_EQ(text_of(w.window, address), L"10.0.0.7:9100");
    EXPECT_EQ(text_of(w.window, width), L"58 mm");
    EXPECT_EQ(text_of(w.window, encoding), L"CP858");
    EXPECT_EQ(IsDlgButtonChecked(w.window, status_query), BST_CHECKED);
    EXPECT_EQ(text_of(w.window, kind), L"Network (TCP)");

    // The user's entries, as the controls hold them.
    SetDlgItemTextW(w.window, address, L"  127.0.0.1:9100 ");
    SendDlgItemMessageW(w.window, width, CB_SETCURSEL, 0, 0);     // 80 mm
    SendDlgItemMessageW(w.window, encoding, CB_SETCURSEL, 1, 0);  // CP437
    w.click(status_query);
    w.registry.calls.clear();
    w.click(k_save_button);
    ASSERT_FALSE(w.registry.calls.empty());
    EXPECT_EQ(w.registry.calls.front(),
              R"(cmd_set_printer_config {"connectionType":"network","address":"127.0.0.1:9100","paperWidth":80,)"
              R"("encoding":"CP437","codePageNumber":null,"statusQuery":false})");
    EXPECT_EQ(text_of(w.window, k_save_result), L"Printer config saved");

    // An empty address is no printer; the encoding kept keeps its number.
    SetDlgItemTextW(w.window, address, L"");
    w.registry.calls.clear();
    w.click(k_save_button);
    EXPECT_EQ(w.registry.calls.front(),
              R"(cmd_set_printer_config {"connectionType":"network","address":null,"paperWidth":58,)"
              R"("encoding":"CP858","codePageNumber":19,"statusQuery":true})");

    w.click(k_test_print_button);
    EXPECT_EQ(text_of(w.window, k_test_print_result), L"Cannot connect to printer at 10.0.0.7:9100: refused");
    w.registry.answers["cmd_set_printer_config"] = fail("Unknown encoding 'x'");
    w.click(k_save_button);
    EXPECT_EQ(text_of(w.window, k_save_result), L"Unknown encoding 'x'");

    // Escape goes back to the overview; Escape there is a close request.
    SendMessageW(w.window, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(visible(w.window, k_printer_text));
    EXPECT_FALSE(visible(w.window, address));
    SendMessageW(w.window, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(w.closes, 1);
}

TEST(StatusWindow, FieldsOfACommandThatFailsAreHidden) {
    Window w;
    ASSERT_TRUE(w.status);
    w.registry.answers.erase("cmd_get_printer_settings");  // an older program
    w.status->show();
    w.click(k_settings_button);
    EXPECT_TRUE(visible(w.window, 202));
    EXPECT_FALSE(visible(w.window, 204));
    EXPECT_FALSE(visible(w.window, 205));
    w.registry.calls.clear();
    w.click(k_save_button);
    EXPECT_EQ(w.registry.calls.front(),
              R"(cmd_set_printer_config {"connectionType":"network","address":"10.0.0.7:9100","paperWidth":58})");
}

TEST(StatusWindow, EnterPressesTheViewsDefaultButton) {
    Window w;
    ASSERT_TRUE(w.status);
    EXPECT_EQ(LOWORD(SendMessageW(w.window, DM_GETDEFID, 0, 0)), k_open_pos_button);
    w.status->show();
    w.click(k_settings_button);
    EXPECT_EQ(LOWORD(SendMessageW(w.window, DM_GETDEFID, 0, 0)), k_save_button);
    // Tab reaches every field, in the table's order.
    std::vector<int> order;
    HWND at = nullptr;
    for (int i = 0; i < 20; ++i) {
        at = GetNextDlgTabItem(w.window, at, FALSE);
        if (!at || (!order.empty() && GetDlgCtrlID(at) == order.front())) break;
        order.push_back(GetDlgCtrlID(at));
    }
    EXPECT_EQ(order, (std::vector<int>{201, 202, 203, 204, 205, k_save_button, k_test_print_button, k_back_button}));
}

}  // namespace
}  // namespace korvel::shell
