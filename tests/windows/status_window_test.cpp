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

// GetDlgItemTextW copies at most 255 characters plus the terminator here, so a longer control text
// would be compared in its cut form. The zeroed buffer makes a control that does not exist read as
// an empty string.
std::wstring text_of(HWND window, int id) {
    wchar_t buffer[256] = {};
    GetDlgItemTextW(window, id, buffer, 256);
    return buffer;
}

// IsWindowVisible also looks at the parents, so a control counts as visible only while the status
// window itself is shown. Tests call show() before they rely on a true result.
bool visible(HWND window, int id) { return IsWindowVisible(GetDlgItem(window, id)); }

// The fake registry: each command answers from the table (a Json, or an error when the
// text starts with "error: "); every call is recorded with its arguments.
struct Registry {
    // Tests overwrite or erase entries between steps to change what the next call gets. A missing
    // entry is itself a case: it stands for a program that does not know the command.
    std::map<std::string, Result<Json>> answers;
    std::vector<std::string> calls;

    // The reply runs before call() returns, so everything a click sets off, follow-up commands
    // included, is finished by the time the test looks at the controls.
    void call(std::string_view command, const Json& args, Reply reply) {
        // Without arguments the record is the bare name, such as "cmd_sync_now"; with them it is
        // the name, a space and the JSON text. Expectations compare that text, so the order of the
        // keys and the difference between 2 and "2" both matter.
        calls.push_back(std::string(command) + (args.empty() ? "" : " " + args.dump()));
        auto it = answers.find(std::string(command));
        reply(it == answers.end() ? Result<Json>(fail("Command " + std::string(command) + " not found")) : it->second);
    }
    // Matching by prefix finds a command whatever its arguments are, but it would also count a
    // longer command name that begins the same way.
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& c : calls) n += c.starts_with(prefix);
        return n;
    }
};

// The starting state most tests share: a paired program with a connected network printer and 58 mm
// paper. The dash in the printer name is outside ASCII, so the name also checks the conversion
// from UTF-8 to the controls' wide text.
const Json k_status =
    Json::parse(R"({"lastSyncAt":"2026-12-16T05:40:12.100+00:00","localIp":"192.168.1.20","paired":true,"port":3977,)"
                R"("printerConfig":{"connectionType":"network","paperWidth":58,"printerAddress":"10.0.0.7:9100"},)"
                R"("printerConnected":true,"printerName":"Back counter — TM-T20"})");
// The raw strings need the j delimiter because a label ends in a parenthesis followed by a quote,
// which would end a plain R"( string early.
const Json k_found = Json::parse(
    R"j([{"connectionType":"windows","address":"Back counter","label":"Back counter (EPSON TM-T20III Receipt)"},)j"
    R"j({"connectionType":"serial","address":"COM3","label":"COM3 (serial port)"}])j");
// One browser is allowed and the other is not, which gives the mixed wording in the browser note.
// The kinds test later sets the second inPlace to true to get the wording for all allowed.
const Json k_browser_access =
    Json::parse(R"({"origin":"https://pos.korvel.example","command":"korvel-pos browser-access allow","browsers":[)"
                R"({"browser":"Google Chrome","inPlace":true},{"browser":"Microsoft Edge","inPlace":false}]})");
// The number 19 belongs to the stored encoding CP858. The encodings list gives the combo box its
// order, so index 1 is CP437 and index 2 is CP858.
const Json k_printer_settings =
    Json::parse(R"({"statusQuery":true,"encoding":"CP858","codePageNumber":19,"encodings":["utf-8","CP437","CP858"]})");

// Fixture that ties a real StatusWindow to the fake registry. Its callbacks hold the address of
// this object, so it must stay where it was built. The registry is declared before status and is
// therefore destroyed after it, so it is still there while the window goes away.
struct Window {
    Registry registry;
    int closes = 0;
    std::unique_ptr<StatusWindow> status;
    HWND window = nullptr;

    Window() {
        // These answers cover the overview and the printer page. Commands left out here, such as
        // those of the receipt, program and network pages, get the "not found" failure until a
        // test adds them.
        registry.answers = {{"cmd_get_status", k_status},
                            {"cmd_get_autostart", Json(false)},
                            {"cmd_get_printer_settings", k_printer_settings},
                            {"cmd_set_autostart", Json("Auto-start enabled")},
                            {"cmd_sync_now", Json("Synced 12 entries")},
                            {"cmd_show_pos", Json(nullptr)},
                            {"cmd_set_printer_config", Json("Printer config saved")},
                            {"cmd_test_print", fail("Cannot connect to printer at 10.0.0.7:9100: refused")},
                            {"cmd_list_printers", k_found},
                            {"cmd_get_serial_line", Json::parse(R"({"baud":9600,"flow":"none"})")},
                            {"cmd_set_serial_line", Json("Printer settings saved")},
                            {"cmd_get_browser_access", k_browser_access}};
        StatusWindowOptions options;
        // The reply is moved on to the registry, which calls it once and at once.
        options.call = [this](std::string_view command, const Json& args, Reply reply) {
            registry.call(command, args, std::move(reply));
        };
        options.on_close = [this] { ++closes; };
        auto created = StatusWindow::create(std::move(options));
        // An ASSERT macro returns from the function and cannot be used in a constructor, so a
        // failure is recorded here and status stays null. That is why each test begins with
        // ASSERT_TRUE(w.status).
        EXPECT_TRUE(created) << (created ? "" : created.error());
        if (!created) return;
        status = std::move(*created);
        window = status->handle();
    }

    // BM_CLICK is sent, not posted: the button notifies its parent and the handler runs to its end
    // before this returns. On a check box it also goes through the box's own click handling.
    void click(int id) { SendDlgItemMessageW(window, id, BM_CLICK, 0, 0); }
    // A choice as the user makes it: the list's selection and its notification.
    void choose(int id, int index) {
        // CB_SETCURSEL changes the selection without telling the parent, so the notification has
        // to follow by hand. Where a test sends CB_SETCURSEL alone, the window learns of the
        // choice when Save reads the control.
        SendDlgItemMessageW(window, id, CB_SETCURSEL, index, 0);
        SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
    }
    // The text replaces what the control held; nothing is appended.
    void type(int id, const wchar_t* text) { SetDlgItemTextW(window, id, text); }
};

// Walks the overview through several replies of cmd_get_status. Each show() fetches the facts
// again, even when the window is already visible, so changing the registry and calling show() is
// enough to refresh it.
TEST(StatusWindow, ShowsTheFactsOfTheStatusCommand) {
    Window w;
    ASSERT_TRUE(w.status);
    EXPECT_EQ(FindWindowW(L"KorvelPosStatus", nullptr), w.window);
    EXPECT_FALSE(IsWindowVisible(w.window)) << "created hidden";
    // No command has been asked for before the first show(), so the address still holds its
    // placeholder.
    EXPECT_EQ(text_of(w.window, k_address_text), L"Loading...");

    w.status->show();
    EXPECT_TRUE(IsWindowVisible(w.window));
    // The whole list is compared, so an additional command or another order on show() fails here.
    EXPECT_EQ(w.registry.calls, (std::vector<std::string>{"cmd_get_status", "cmd_get_autostart"}));
    EXPECT_EQ(text_of(w.window, k_printer_text), L"Back counter — TM-T20");
    EXPECT_EQ(text_of(w.window, k_address_text), L"192.168.1.20:3977");
    EXPECT_EQ(text_of(w.window, k_last_sync_text), L"2026-12-16T05:40:12.100+00:00");
    EXPECT_EQ(IsDlgButtonChecked(w.window, k_autostart_box), BST_UNCHECKED);

    // The page's rules: connected without a name reads "Connected"; no sync reads "Never".
    auto status = k_status;
    // A copy is edited, since k_status is shared by the tests and is const.
    status["printerName"] = nullptr;
    status["lastSyncAt"] = nullptr;
    w.registry.answers["cmd_get_status"] = status;
    w.registry.answers["cmd_get_autostart"] = Json(true);
    w.status->show();
    EXPECT_EQ(text_of(w.window, k_printer_text), L"Connected");
    EXPECT_EQ(text_of(w.window, k_last_sync_text), L"Never");
    EXPECT_EQ(IsDlgButtonChecked(w.window, k_autostart_box), BST_CHECKED);
    // printerName is still null at this point, so the text can come only from printerConnected
    // being false.
    status["printerConnected"] = false;
    w.registry.answers["cmd_get_status"] = status;
    w.status->show();
    EXPECT_EQ(text_of(w.window, k_printer_text), L"Disconnected");

    // A reply of another shape changes nothing.
    w.registry.answers["cmd_get_status"] = Json::parse(R"({"localIp":7})");
    // The reply has a number where the address text belongs and lacks the other fields. The
    // controls keep what the previous show() wrote.
    w.status->show();
    EXPECT_EQ(text_of(w.window, k_address_text), L"192.168.1.20:3977");

    // WM_CLOSE reaches on_close and leaves the window in existence, so the handle is still good
    // for the hide() that follows.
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

    // The box starts unchecked because cmd_get_autostart answered false, so this click asks for
    // true. The tick stands once the command has succeeded.
    w.click(k_autostart_box);
    EXPECT_EQ(w.registry.calls, (std::vector<std::string>{R"(cmd_set_autostart {"enabled":true})"}));
    EXPECT_EQ(IsDlgButtonChecked(w.window, k_autostart_box), BST_CHECKED);
    // A refused switch keeps its state.
    w.registry.answers["cmd_set_autostart"] = fail("Registry open failed: Access denied");
    // This click would switch the box off, but the command fails, so the box must still show the
    // state that is really in force.
    w.click(k_autostart_box);
    EXPECT_EQ(IsDlgButtonChecked(w.window, k_autostart_box), BST_CHECKED);

    w.registry.calls.clear();
    w.click(k_sync_button);
    // The sync button has no separate result line; the outcome becomes its own caption.
    EXPECT_EQ(text_of(w.window, k_sync_button), L"Synced 12 entries");
    EXPECT_EQ(w.registry.calls.front(), "cmd_sync_now");
    // The sync itself is the first call, and the status is read once after it.
    EXPECT_EQ(w.registry.count("cmd_get_status"), 1u) << "a sync refreshes Last Sync";
    w.registry.answers["cmd_sync_now"] = fail("Not paired yet");
    w.click(k_sync_button);
    EXPECT_EQ(text_of(w.window, k_sync_button), L"Sync failed");

    // Cleared so that the exact comparison below sees this click alone, not the calls of the two
    // syncs.
    w.registry.calls.clear();
    w.click(k_open_pos_button);
    EXPECT_EQ(w.registry.calls, (std::vector<std::string>{"cmd_show_pos"}));
}

// Takes the printer page through its whole round: fill from the replies, save edited values, save
// an empty address, test print, drawer, background check, a refused save and the way back. The
// steps build on each other, because a successful save fills the controls again from the registry,
// whose answers still describe the stored state.
TEST(StatusWindow, PrinterSettingsFromTheirCommandsSaveAndTestPrint) {
    Window w;
    ASSERT_TRUE(w.status);
    w.status->show();
    w.click(k_settings_button);
    EXPECT_FALSE(visible(w.window, k_printer_text)) << "the settings take the overview's place";
    // The fields come from the table itself, so a new entry is checked here without a change to
    // the test. Fields of the other pages must be hidden while the printer page is open.
    for (const auto& field : setting_fields()) {
        EXPECT_EQ(visible(w.window, field.id), field.page == SettingsPage::printer) << field.id;
    }
    // Control ids as the field table gives them. They are spelled out as numbers, so renumbering
    // the table means changing the tests too.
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
    // The box was checked from "statusQuery":true, so one click turns it off and Save must send
    // false.
    w.click(status_query);
    w.registry.calls.clear();
    w.click(k_save_button);
    ASSERT_FALSE(w.registry.calls.empty());
    // The spaces around the address are trimmed. The encoding differs from the stored CP858, so
    // its number 19 must not go along: codePageNumber is null for CP437.
    EXPECT_EQ(w.registry.calls.front(),
              R"(cmd_set_printer_config {"connectionType":"network","address":"127.0.0.1:9100","paperWidth":80,)"
              R"("encoding":"CP437","codePageNumber":null,"statusQuery":false})");
    EXPECT_EQ(text_of(w.window, k_save_result), L"Printer config saved");

    // An empty address is no printer; the encoding kept keeps its number.
    SetDlgItemTextW(w.window, address, L"");
    w.registry.calls.clear();
    w.click(k_save_button);
    // Paper width 58, CP858 and statusQuery true are back although the save before sent 80, CP437
    // and false: the controls were filled again from the registry's unchanged answers. With the
    // encoding untouched, 19 is sent with it.
    EXPECT_EQ(w.registry.calls.front(),
              R"(cmd_set_printer_config {"connectionType":"network","address":null,"paperWidth":58,)"
              R"("encoding":"CP858","codePageNumber":19,"statusQuery":true})");

    // The registry answers this command with a failure, and its message appears word for word in
    // the result line.
    w.click(k_test_print_button);
    EXPECT_EQ(text_of(w.window, k_test_print_result), L"Cannot connect to printer at 10.0.0.7:9100: refused");
    // Open drawer shows its own outcome beside Test print's.
    using Case = std::pair<Result<Json>, std::wstring>;
    // A reply's text and a failure's message both land in the drawer's own line, so one loop
    // covers success and refusal.
    for (const auto& [answer, shown] : {Case{Json("Cash drawer opened"), L"Cash drawer opened"},
                                        Case{fail("Cash drawer failed: refused"), L"Cash drawer failed: refused"}}) {
        w.registry.answers["cmd_open_drawer"] = answer;
        w.registry.calls.clear();
        w.click(k_open_drawer_button);
        EXPECT_EQ(w.registry.calls, (std::vector<std::string>{"cmd_open_drawer"}));
        EXPECT_EQ(text_of(w.window, k_open_drawer_result), shown);
    }
    // The test print result must outlive both drawer clicks, since the two buttons have separate
    // result lines.
    EXPECT_EQ(text_of(w.window, k_test_print_result), L"Cannot connect to printer at 10.0.0.7:9100: refused");
    // The background check goes with Save when changed, after the configuration.
    w.registry.answers["cmd_set_printer_watch"] = Json("Printer settings saved");
    // The background check is box 210. It was off, so this click makes it differ from the stored
    // state and brings the second command into the save.
    w.click(210);
    w.registry.calls.clear();
    w.click(k_save_button);
    // Stops the test before calls[1] is read if the second command was not sent.
    ASSERT_GE(w.registry.calls.size(), 2u);
    EXPECT_TRUE(w.registry.calls[0].starts_with("cmd_set_printer_config ")) << w.registry.calls[0];
    EXPECT_EQ(w.registry.calls[1], R"(cmd_set_printer_watch {"enabled":true})");
    // The texts of both commands are joined with "; " in the order in which they were sent.
    EXPECT_EQ(text_of(w.window, k_save_result), L"Printer config saved; Printer settings saved");

    w.registry.answers["cmd_set_printer_config"] = fail("Unknown encoding 'x'");
    w.click(k_save_button);
    // A refused configuration shows its message alone, with no text of an earlier save left beside
    // it.
    EXPECT_EQ(text_of(w.window, k_save_result), L"Unknown encoding 'x'");

    // Escape goes back to the overview; Escape there is a close request.
    SendMessageW(w.window, WM_COMMAND, IDCANCEL, 0);
    // IDCANCEL is the command a dialog gets for Escape. The first one leaves the settings without
    // counting as a close.
    EXPECT_TRUE(visible(w.window, k_printer_text));
    EXPECT_FALSE(visible(w.window, address));
    SendMessageW(w.window, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(w.closes, 1);
}

TEST(StatusWindow, FieldsOfACommandThatFailsAreHidden) {
    Window w;
    ASSERT_TRUE(w.status);
    w.registry.answers.erase("cmd_get_printer_settings");  // an older program
    // The missing command answers with a failure, which must cost only the fields it would have
    // filled.
    w.status->show();
    w.click(k_settings_button);
    // The address comes from cmd_get_status, which still answers, while the encoding (204) and the
    // status query (205) depend on the erased command.
    EXPECT_TRUE(visible(w.window, 202));
    EXPECT_FALSE(visible(w.window, 204));
    EXPECT_FALSE(visible(w.window, 205));
    w.registry.calls.clear();
    w.click(k_save_button);
    // The keys of the hidden fields are left out altogether, not sent as null or false, so a
    // program without these settings is not asked to change them.
    EXPECT_EQ(w.registry.calls.front(),
              R"(cmd_set_printer_config {"connectionType":"network","address":"10.0.0.7:9100","paperWidth":58})");
}

TEST(StatusWindow, EnterPressesTheViewsDefaultButton) {
    Window w;
    ASSERT_TRUE(w.status);
    // DM_GETDEFID returns the id in the low word and a flag in the high word, so LOWORD is needed
    // before comparing.
    EXPECT_EQ(LOWORD(SendMessageW(w.window, DM_GETDEFID, 0, 0)), k_open_pos_button);
    w.status->show();
    w.click(k_settings_button);
    EXPECT_EQ(LOWORD(SendMessageW(w.window, DM_GETDEFID, 0, 0)), k_save_button);
    // Tab reaches every field, in the table's order.
    std::vector<int> order;
    HWND at = nullptr;
    // A null start yields the first tab stop, and coming back to it ends the walk. The limit of 20
    // exceeds the 16 stops expected, so it cuts nothing off and still ends the loop if the first
    // stop is not met again.
    for (int i = 0; i < 20; ++i) {
        at = GetNextDlgTabItem(w.window, at, FALSE);
        if (!at || (!order.empty() && GetDlgCtrlID(at) == order.front())) break;
        order.push_back(GetDlgCtrlID(at));
    }
    // The order is that of the table, not of the ids: 206 follows 202, and 205 comes after 208.
    // The browser note 209 is missing because it is text and no tab stop.
    EXPECT_EQ(order, (std::vector<int>{201, 202, 206, 203, 204, 207, 208, 205, 210, k_save_button, k_test_print_button,
                                       k_open_drawer_button, k_receipt_page_button, k_program_page_button,
                                       k_network_page_button, k_back_button}));
}

// Reads each entry without changing the selection. CB_GETLBTEXT takes no buffer size, so entries
// have to stay under 256 characters. If the count is an error, which is negative, the loop does
// not run and the result is empty.
std::vector<std::wstring> choices_of(HWND window, int id) {
    std::vector<std::wstring> texts;
    const auto count = SendDlgItemMessageW(window, id, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t buffer[256] = {};
        SendDlgItemMessageW(window, id, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer));
        texts.emplace_back(buffer);
    }
    return texts;
}

// Follows the kind of printer through the page: which commands a save sends, and in which order,
// depends on whether the kind is serial, Windows or network.
TEST(StatusWindow, PrinterKindsTheFoundPrintersAndTheSerialLine) {
    Window w;
    ASSERT_TRUE(w.status);
    w.status->show();
    w.click(k_settings_button);
    const int kind = 201, address = 202, found = 206, baud = 207, flow = 208, browser = 209;
    EXPECT_EQ(choices_of(w.window, kind),
              (std::vector<std::wstring>{L"Network (TCP)", L"Serial port", L"Windows printer"}));
    // The prompt takes index 0, so found printers start at 1: the second entry of k_found, COM3,
    // is chosen with index 2.
    EXPECT_EQ(choices_of(w.window, found),
              (std::vector<std::wstring>{L"Choose one to fill in the kind and address",
                                         L"Back counter (EPSON TM-T20III Receipt)", L"COM3 (serial port)"}));
    EXPECT_EQ(text_of(w.window, found), L"Choose one to fill in the kind and address");
    EXPECT_EQ(text_of(w.window, baud), L"9600 baud");
    EXPECT_EQ(text_of(w.window, flow), L"No flow control");
    EXPECT_EQ(text_of(w.window, browser),
              L"Printing from the browser: allowed in Chrome only.\r\nTo allow it: korvel-pos browser-access allow");

    // A found printer fills in the kind and address; a serial one's line goes first.
    w.choose(found, 2);
    EXPECT_EQ(text_of(w.window, kind), L"Serial port");
    EXPECT_EQ(text_of(w.window, address), L"COM3");
    // Index 1 is 19200 baud here and rts-cts in the next list, both different from the stored 9600
    // and none.
    SendDlgItemMessageW(w.window, baud, CB_SETCURSEL, 1, 0);
    SendDlgItemMessageW(w.window, flow, CB_SETCURSEL, 1, 0);
    w.registry.calls.clear();
    w.click(k_save_button);
    ASSERT_GE(w.registry.calls.size(), 2u);
    // The line settings go out as their own command before the configuration that names the port.
    EXPECT_EQ(w.registry.calls[0], R"(cmd_set_serial_line {"baud":19200,"flow":"rts-cts"})");
    EXPECT_EQ(w.registry.calls[1],
              R"(cmd_set_printer_config {"connectionType":"serial","address":"COM3","paperWidth":58,)"
              R"("encoding":"CP858","codePageNumber":19,"statusQuery":true})");
    EXPECT_EQ(text_of(w.window, k_save_result), L"Printer settings saved; Printer config saved");

    // Saved, the fields are read again; a refused line saves nothing else.
    EXPECT_EQ(text_of(w.window, kind), L"Network (TCP)");
    w.registry.answers["cmd_set_serial_line"] = fail("Baud rate 1200 is not offered");
    // The save before has put the fields back to the stored network printer, so the serial one
    // must be chosen again. Baud and flow are back at 9600 and none as well, which is what the
    // refused command carries.
    w.choose(found, 2);
    w.registry.calls.clear();
    w.click(k_save_button);
    // The exact list shows that after the refusal neither the configuration was sent nor the
    // fields read again.
    EXPECT_EQ(w.registry.calls, (std::vector<std::string>{R"(cmd_set_serial_line {"baud":9600,"flow":"none"})"}));
    EXPECT_EQ(text_of(w.window, k_save_result), L"Baud rate 1200 is not offered");

    // A Windows printer: no serial line; a network address is checked before anything is sent.
    w.choose(found, 1);
    EXPECT_EQ(text_of(w.window, kind), L"Windows printer");
    w.registry.calls.clear();
    w.click(k_save_button);
    ASSERT_FALSE(w.registry.calls.empty());
    EXPECT_EQ(w.registry.count("cmd_set_serial_line"), 0u);
    EXPECT_TRUE(w.registry.calls[0].starts_with(
        R"(cmd_set_printer_config {"connectionType":"windows","address":"Back counter",)"))
        << w.registry.calls[0];
    // Index 0 is the network kind. No notification is sent, so Save has to take the kind from the
    // control itself.
    SendDlgItemMessageW(w.window, kind, CB_SETCURSEL, 0, 0);
    // Three ways to be wrong: characters no host name has, a last number of 300 where an IPv4 part
    // ends at 255, and port 70000 above 65535.
    for (const wchar_t* typed : {L"not an address!!", L"10.0.0.300", L"printer.local:70000"}) {
        w.type(address, typed);
        w.registry.calls.clear();
        w.click(k_save_button);
        // The streamed text is evaluated only when the expectation fails, that is when calls is
        // not empty, so front() is not reached on an empty list.
        EXPECT_TRUE(w.registry.calls.empty()) << w.registry.calls.front();
        EXPECT_EQ(text_of(w.window, k_save_result),
                  L"Give a host name or IPv4 address, optionally with a port from 1 to 65535, such as 192.168.1.50 "
                  L"or printer.local:9100");
    }

    // A stored device that is found is the list's choice; all allowed reads so.
    auto status = k_status;
    // Kind and address are both changed so that they match the COM3 entry of k_found.
    status["printerConfig"]["connectionType"] = "serial";
    status["printerConfig"]["printerAddress"] = "COM3";
    w.registry.answers["cmd_get_status"] = status;
    auto access = k_browser_access;
    access["browsers"][1]["inPlace"] = true;
    w.registry.answers["cmd_get_browser_access"] = access;
    // Leaving the settings and opening them again makes the window ask the registry anew; changing
    // the answers alone does not touch the controls.
    w.click(k_back_button);
    w.click(k_settings_button);
    EXPECT_EQ(text_of(w.window, found), L"COM3 (serial port)");
    EXPECT_EQ(text_of(w.window, kind), L"Serial port");
    EXPECT_EQ(text_of(w.window, browser), L"Printing from the browser: allowed for https://pos.korvel.example.");
}

// The reply has numbers, booleans and arrays of lines, while the save sends strings. The receipt
// test covers the conversion in both directions.
const Json k_receipt =
    Json::parse(R"({"decimals":0,"decimalMark":".","thousands":"none","currency":"","currencyPosition":"before",)"
                R"("columns":"auto","wrap":false,"header":["Main Street 1","VAT 123"],"footer":[],"logoWidth":"auto",)"
                R"("logoDither":"diffusion","logo":{"width":384,"height":120}})");

TEST(StatusWindow, ReceiptSettingsFromTheirCommandAndSave) {
    Window w;
    ASSERT_TRUE(w.status);
    // The answers must be in place before the receipt page is opened, because its command is
    // called at that moment.
    w.registry.answers["cmd_get_receipt_settings"] = k_receipt;
    w.registry.answers["cmd_set_receipt_settings"] = Json("Receipt settings saved");
    w.status->show();
    w.click(k_settings_button);
    w.registry.calls.clear();
    w.click(k_receipt_page_button);
    EXPECT_EQ(w.registry.calls, (std::vector<std::string>{"cmd_get_receipt_settings"}));
    EXPECT_FALSE(visible(w.window, 202)) << "the receipt page takes the printer page's place";
    // The default button moves with the page, so Enter saves the receipt settings and not the
    // printer's.
    EXPECT_EQ(LOWORD(SendMessageW(w.window, DM_GETDEFID, 0, 0)), page_controls(SettingsPage::receipt).save);
    EXPECT_EQ(text_of(w.window, 221), L"0");
    EXPECT_EQ(text_of(w.window, 223), L"none");
    EXPECT_EQ(text_of(w.window, 226), L"auto");
    // The array's lines are joined with \r\n, the line break an edit control needs; the save turns
    // it back into \n.
    EXPECT_EQ(text_of(w.window, 228), L"Main Street 1\r\nVAT 123");
    EXPECT_EQ(text_of(w.window, 230), L"Logo 384 × 120 dots");

    SendDlgItemMessageW(w.window, 221, CB_SETCURSEL, 2, 0);  // 2 decimals
    SendDlgItemMessageW(w.window, 222, CB_SETCURSEL, 1, 0);  // ,
    SendDlgItemMessageW(w.window, 223, CB_SETCURSEL, 3, 0);  // 1 000
    // The leading space is part of the currency text and must survive the save, whereas the spaces
    // around 42 in the columns field are trimmed.
    w.type(224, L" kr");
    SendDlgItemMessageW(w.window, 225, CB_SETCURSEL, 1, 0);  // after
    w.type(226, L" 42 ");
    // Wrap was false in the reply, so one click turns it on, and it is sent as "on".
    w.click(227);
    w.type(229, L"Thank you\r\nSee you soon");
    w.registry.calls.clear();
    w.click(page_controls(SettingsPage::receipt).save);
    ASSERT_FALSE(w.registry.calls.empty());
    // The header was not edited and is sent all the same, while the logo's fields are not part of
    // this command.
    EXPECT_EQ(w.registry.calls.front(),
              R"(cmd_set_receipt_settings {"decimals":"2","decimalMark":",","thousands":"space","currency":" kr",)"
              R"("currencyPosition":"after","columns":"42","wrap":"on","header":"Main Street 1\nVAT 123",)"
              R"("footer":"Thank you\nSee you soon"})");
    EXPECT_EQ(text_of(w.window, page_controls(SettingsPage::receipt).result), L"Receipt settings saved");

    w.registry.answers["cmd_set_receipt_settings"] =
        fail("Receipt settings not saved: columns must be auto or 24 to 64");
    w.type(226, L"");
    w.registry.calls.clear();
    w.click(page_controls(SettingsPage::receipt).save);
    EXPECT_NE(w.registry.calls.front().find(R"("columns":"auto")"), std::string::npos) << "empty is automatic";
    EXPECT_EQ(text_of(w.window, page_controls(SettingsPage::receipt).result),
              L"Receipt settings not saved: columns must be auto or 24 to 64");

    // Escape goes back to the printer page, then to the overview; also from the lines' edit box,
    // which would otherwise close the window.
    MSG escape{GetDlgItem(w.window, 228), WM_KEYDOWN, VK_ESCAPE, 0, 0, {}};
    // The key message is addressed to the multi-line edit box and passed through dialog_message,
    // as a message loop would do. True means it was handled there and needs no further dispatch.
    EXPECT_TRUE(w.status->dialog_message(escape));
    EXPECT_TRUE(visible(w.window, 202));
    EXPECT_FALSE(visible(w.window, 221));
    SendMessageW(w.window, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(visible(w.window, k_printer_text));
    // Two steps back, from receipt to printer page to overview, and neither may count as a close
    // request.
    EXPECT_EQ(w.closes, 0);
}

// The program page's tools share one outcome line: a reply's text, nothing for null, a failure.
TEST(StatusWindow, ProgramPageToolsShowTheirOutcome) {
    Window w;
    ASSERT_TRUE(w.status);
    w.status->show();
    w.click(k_settings_button);
    w.click(k_program_page_button);
    EXPECT_TRUE(visible(w.window, k_log_folder_button));
    EXPECT_TRUE(visible(w.window, k_support_file_button));
    // One row for each click: the button, the command it must call, the answer prepared for it and
    // the text expected afterwards.
    struct Case {
        int button;
        std::string command;
        Result<Json> answer;
        std::wstring shown;
    };
    for (const auto& c : {Case{k_log_folder_button, "cmd_open_log_folder", Json(nullptr), L""},
                          Case{k_log_folder_button, "cmd_open_log_folder", fail("Cannot open C:\\logs: error 2"),
                               L"Cannot open C:\\logs: error 2"},
                          Case{k_support_file_button, "cmd_save_support_file",
                               Json("Support file written to C:\\s.zip"), L"Support file written to C:\\s.zip"},
                          Case{k_support_file_button, "cmd_save_support_file", Json("Not saved"), L"Not saved"}}) {
        w.registry.answers[c.command] = c.answer;
        w.registry.calls.clear();
        w.click(c.button);
        // One command and nothing else: the tools do not make the page read its settings again.
        EXPECT_EQ(w.registry.calls, (std::vector<std::string>{c.command}));
        EXPECT_EQ(text_of(w.window, k_tools_result), c.shown) << c.command;
    }
}

TEST(StatusWindow, ProgramSettingsSayWhereEachAddressComesFrom) {
    Window w;
    ASSERT_TRUE(w.status);
    // The two addresses have different sources, environment and fleet defaults, so each kind of
    // note is seen once.
    w.registry.answers["cmd_get_app_settings"] = Json::parse(
        R"({"posUrl":{"value":"https://pos.example.com","source":"environment","fromEnvironment":true},)"
        R"("cloudUrl":{"value":"https://api.example.com/v1","source":"fleet defaults","fromEnvironment":false},)"
        R"("paired":true,"shopId":"shop-7","lastSyncOutcome":{"result":"Cloud unreachable","failed":true}})");
    w.registry.answers["cmd_set_pos_url"] = Json("POS address saved; POS_URL in the environment overrides it");
    w.registry.answers["cmd_set_cloud_url"] = Json("Cloud address saved");
    w.status->show();
    w.click(k_settings_button);
    w.click(k_program_page_button);
    const auto controls = page_controls(SettingsPage::program);
    // Built from paired, shopId and lastSyncOutcome together; failed being true gives the "Last
    // sync failed" wording.
    EXPECT_EQ(text_of(w.window, 241), L"Paired with shop shop-7 · Last sync failed: Cloud unreachable");
    EXPECT_EQ(text_of(w.window, 242), L"https://pos.example.com");
    EXPECT_EQ(text_of(w.window, note_id(242)), L"POS_URL is set in the environment and wins over this setting");
    EXPECT_EQ(text_of(w.window, note_id(243)), L"From the fleet defaults of this computer");
    EXPECT_EQ(text_of(w.window, controls.save), L"Save addresses");

    w.registry.calls.clear();
    // The fields still hold what the reply put there, so Save has nothing to send and says so.
    w.click(controls.save);
    EXPECT_TRUE(w.registry.calls.empty());
    EXPECT_EQ(text_of(w.window, controls.result), L"Nothing changed");

    // Only what changed is sent, one address after the other, the answers together.
    w.type(242, L" https://till.example.com ");
    w.type(243, L"https://cloud.example.com/v1");
    w.registry.calls.clear();
    w.click(controls.save);
    ASSERT_GE(w.registry.calls.size(), 2u);
    // The typed address had spaces around it, which are gone from the command.
    EXPECT_EQ(w.registry.calls[0], R"(cmd_set_pos_url {"url":"https://till.example.com"})");
    EXPECT_EQ(w.registry.calls[1], R"(cmd_set_cloud_url {"url":"https://cloud.example.com/v1"})");
    EXPECT_EQ(text_of(w.window, controls.result),
              L"POS address saved; POS_URL in the environment overrides it; Cloud address saved");
    // That reading puts the registry's old addresses back into the fields, so both texts typed in
    // the next step count as changes again.
    EXPECT_EQ(w.registry.count("cmd_get_app_settings"), 1u) << "read again after the save";

    w.registry.answers["cmd_set_pos_url"] = fail(
        "'not an address!!' is not a web address: give http:// or https:// and a host name or IP address, "
        "such as https://pos.example.com");
    w.type(242, L"not an address!!");
    w.type(243, L"https://other.example.com/v1");
    w.registry.calls.clear();
    w.click(controls.save);
    // Both fields were changed, yet the cloud address is not sent once the first command is
    // refused.
    EXPECT_EQ(w.registry.calls.size(), 1u) << "a refusal stops the rest";
    EXPECT_EQ(text_of(w.window, controls.result),
              L"'not an address!!' is not a web address: give http:// or https:// and a host name or IP address, "
              L"such as https://pos.example.com");
}

TEST(StatusWindow, NetworkAccessModeKeyAndRenew) {
    Window w;
    ASSERT_TRUE(w.status);
    // The message ends in a parenthesis before its closing quote, hence the j delimiter on this
    // part of the string.
    auto key_mode = Json::parse(R"({"mode":"key","key":"0123456789abcdef0123456789abcdef",)"
                                R"j("message":"LAN access: key (other computers must send the device key)"})j");
    w.registry.answers["cmd_get_lan_access"] = key_mode;
    // This command replies with an object, not a plain text; its message field is what the result
    // line shows.
    w.registry.answers["cmd_set_lan_access"] =
        Json::parse(R"({"mode":"off","key":null,)"
                    R"j("message":"LAN access: off (the print server answers only this computer)"})j");
    w.status->show();
    w.click(k_settings_button);
    w.click(k_network_page_button);
    const auto controls = page_controls(SettingsPage::network);
    // The list order gives the indices used further down: 1 is key mode and 2 is off.
    EXPECT_EQ(choices_of(w.window, 261),
              (std::vector<std::wstring>{L"Every device on the network", L"Devices that send the device key",
                                         L"Nobody: this computer only"}));
    EXPECT_EQ(text_of(w.window, 261), L"Devices that send the device key");
    EXPECT_EQ(text_of(w.window, 262),
              L"Device key: 0123456789abcdef0123456789abcdef\r\nTablets send it as Authorization: Bearer <key>; the "
              L"pairing QR code carries it.");

    // Ticks the box for a new key, so the next save must carry "renew":true with the unchanged
    // mode.
    w.click(263);
    w.registry.calls.clear();
    w.click(controls.save);
    EXPECT_EQ(w.registry.calls.front(), R"(cmd_set_lan_access {"mode":"key","renew":true})");
    SendDlgItemMessageW(w.window, 261, CB_SETCURSEL, 2, 0);
    w.click(263);
    w.registry.calls.clear();
    w.click(controls.save);
    EXPECT_EQ(w.registry.calls.front(), R"(cmd_set_lan_access {"mode":"off","renew":false})")
        << "a key only in key mode";
    EXPECT_EQ(text_of(w.window, controls.result), L"LAN access: off (the print server answers only this computer)");

    // A program without the command offers no switch.
    w.registry.answers.erase("cmd_get_lan_access");
    // The page reads its command on opening, so it has to be left and opened again before the
    // erased answer shows.
    w.click(controls.back);
    w.click(k_network_page_button);
    EXPECT_FALSE(visible(w.window, 261));
    EXPECT_FALSE(visible(w.window, 263));
}

// Every page of the settings fits the window (420 × 560 at 96 dpi), with no control over another.
TEST(StatusWindow, EveryPageFitsTheWindowWithoutOverlaps) {
    Window w;
    ASSERT_TRUE(w.status);
    // The pages need answers for their commands, since fields whose command fails are hidden and
    // would escape the layout check.
    w.registry.answers["cmd_get_receipt_settings"] = k_receipt;
    w.registry.answers["cmd_get_app_settings"] =
        Json::parse(R"({"posUrl":{"value":"https://pos.example.com","source":"environment","fromEnvironment":true},)"
                    R"("cloudUrl":{"value":"https://api.example.com/v1","source":"built-in","fromEnvironment":false},)"
                    R"("paired":false,"shopId":null,"lastSyncOutcome":{"result":null,"failed":false}})");
    w.registry.answers["cmd_get_lan_access"] =
        Json::parse(R"({"mode":"key","key":"0123456789abcdef0123456789abcdef","message":""})");
    w.status->show();
    RECT client{};
    GetClientRect(w.window, &client);
    const int dpi = GetDeviceCaps(GetDC(nullptr), LOGPIXELSY);
    // MulDiv scales from 96 dpi with rounding: at 120 dpi the client area would have to be 525 ×
    // 700.
    EXPECT_EQ(client.right, MulDiv(420, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(560, dpi, 96));
    // The order is a path through the window: the first button opens the settings from the
    // overview, the others change the page from there.
    const std::vector<std::pair<const char*, int>> pages = {{"printer", k_settings_button},
                                                            {"receipt", k_receipt_page_button},
                                                            {"program", k_program_page_button},
                                                            {"network", k_network_page_button}};
    for (const auto& [name, opener] : pages) {
        w.click(opener);
        std::vector<std::pair<int, RECT>> shown;
        // Walks the window's direct children as siblings, so controls the field table does not
        // list are measured too.
        for (HWND child = GetWindow(w.window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            if (!IsWindowVisible(child)) continue;
            RECT place{};
            GetWindowRect(child, &place);
            // GetWindowRect gives screen coordinates. A RECT is two points in a row, so mapping 2
            // points turns its corners into client coordinates that can be compared with client.
            MapWindowPoints(nullptr, w.window, reinterpret_cast<POINT*>(&place), 2);
            shown.emplace_back(GetDlgCtrlID(child), place);
        }
        // Without a lower bound a page that failed to open, with nothing on it, would pass the
        // checks below.
        EXPECT_GT(shown.size(), 5u) << name;
        for (size_t i = 0; i < shown.size(); ++i) {
            const auto& [id, place] = shown[i];
            EXPECT_TRUE(place.left >= 0 && place.top >= 0 && place.right <= client.right &&
                        place.bottom <= client.bottom)
                << name << ": control " << id << " leaves the window";
            // Starting at i + 1 compares each pair once and no control with itself.
            for (size_t j = i + 1; j < shown.size(); ++j) {
                RECT both{};
                // IntersectRect returns zero for rectangles that merely touch, since right and
                // bottom lie outside: one ending at 100 and one starting at 100 do not overlap.
                EXPECT_FALSE(IntersectRect(&both, &place, &shown[j].second))
                    << name << ": controls " << id << " and " << shown[j].first << " overlap";
            }
        }
    }
}

}  // namespace
}  // namespace korvel::shell
