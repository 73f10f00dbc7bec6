// The Windows desktop mode of the real program under Wine: the first start on a fresh store
// opens the status window by itself, a later one only puts up the tray icon; the menu's Show
// Status opens the window with the print server's address; its printer settings, driven
// through their controls, reach the store and a fake printer; Quit ends the program with 0.
// The tray tells printer trouble from normal, and a failed Sync Now from the tray is a balloon.
// KORVEL_POS_EXE (a compile definition) names the program, a path of the host.
#include "shell/status_window_win32.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::shell {
namespace {

using namespace std::chrono_literals;

// The tray menu's commands: 1 + the entry's position.
constexpr WPARAM k_show_status = 2, k_sync_now = 4, k_quit = 6;
constexpr int k_address_field = 202;

std::wstring program_path() {
    std::wstring path = L"Z:";
    for (const char* c = KORVEL_POS_EXE; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

HWND window_of(DWORD process, const wchar_t* class_name) {
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, class_name, nullptr))) {
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        if (owner == process) return found;
    }
    return nullptr;
}

std::wstring text_of(HWND window, int id) {
    wchar_t buffer[256] = {};
    GetDlgItemTextW(window, id, buffer, 256);
    return buffer;
}

std::string narrow(const std::wstring& text) { return {text.begin(), text.end()}; }

size_t windows_of_class(const wchar_t* class_name) {
    size_t count = 0;
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, class_name, nullptr))) ++count;
    return count;
}

void click(HWND window, int id) { ASSERT_TRUE(PostMessageW(GetDlgItem(window, id), BM_CLICK, 0, 0)); }

void type(HWND window, int id, const std::string& text) {
    const std::wstring wide(text.begin(), text.end());
    SendMessageW(GetDlgItem(window, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

// Presses a Save and waits until its outcome line has settled on an answer, which it gives.
std::string save(HWND window, int save_id, int result_id) {
    SendMessageW(GetDlgItem(window, result_id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    click(window, save_id);
    std::wstring text;
    wait_for(
        [&] {
            text = text_of(window, result_id);
            return !text.empty() && text != L"Saving...";
        },
        20s);
    return narrow(text);
}

void forget_store() {
    wchar_t appdata[MAX_PATH] = {};
    ASSERT_GT(GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH), 0u);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(appdata) / L"korvel-pos", ec);
}

class Program {
public:
    explicit Program(const wchar_t* arguments = nullptr) {
        std::wstring command = L"\"" + program_path() + L"\"";
        if (arguments) command += std::wstring(L" ") + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        m_started =
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_info);
    }
    ~Program() {
        if (!m_started) return;
        if (WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(m_info.hProcess, 99);
        CloseHandle(m_info.hThread);
        CloseHandle(m_info.hProcess);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return m_started; }
    DWORD id() const { return m_info.dwProcessId; }
    std::optional<DWORD> wait_exit(DWORD ms) {
        if (WaitForSingleObject(m_info.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(m_info.hProcess, &code);
        return code;
    }
    HWND tray() {
        HWND found = nullptr;
        wait_for([&] { return (found = window_of(id(), L"KorvelPosTray")) != nullptr; }, 60s);
        return found;
    }
    HWND status() { return window_of(id(), L"KorvelPosStatus"); }

private:
    PROCESS_INFORMATION m_info{};
    bool m_started = false;
};

// Show Status from the tray menu: the status window once it is shown, else null.
HWND show_status(Program& program, HWND tray) {
    if (!PostMessageW(tray, WM_COMMAND, k_show_status, 0)) return nullptr;
    HWND status = nullptr;
    const bool shown = wait_for(
        [&] {
            status = program.status();
            return status && IsWindowVisible(status);
        },
        20s);
    return shown ? status : nullptr;
}

// Show Status, then its settings: the status window once they are shown, else null.
HWND show_settings(Program& program, HWND tray) {
    HWND status = show_status(program, tray);
    if (!status || !PostMessageW(GetDlgItem(status, k_settings_button), BM_CLICK, 0, 0)) return nullptr;
    return wait_for([&] { return IsWindowVisible(GetDlgItem(status, k_address_field)); }, 10s) ? status : nullptr;
}

// A printer on loopback that takes one job: every byte until the program closes.
class FakePrinter {
public:
    FakePrinter() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        int length = sizeof(address);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_listener, 4);
        m_thread = std::thread([this] {
            SOCKET job = accept(m_listener, nullptr, nullptr);
            if (job == INVALID_SOCKET) return;
            char buffer[4096];
            int n = 0;
            while ((n = recv(job, buffer, sizeof(buffer), 0)) > 0) m_bytes.append(buffer, static_cast<size_t>(n));
            closesocket(job);
            m_done = true;
        });
    }
    ~FakePrinter() {
        closesocket(m_listener);
        m_thread.join();
        WSACleanup();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    bool done() const { return m_done; }
    const std::string& bytes() const { return m_bytes; }

private:
    SOCKET m_listener = INVALID_SOCKET;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::string m_bytes;
    std::atomic<bool> m_done{false};
};

TEST(DesktopMode, FirstStartOpensTheStatusWindowLaterStartsDoNot) {
    forget_store();
    {
        Program program;
        ASSERT_TRUE(program.started()) << GetLastError();
        HWND tray = program.tray();
        ASSERT_NE(tray, nullptr) << "no tray window";
        EXPECT_TRUE(wait_for(
            [&] {
                HWND status = program.status();
                return status && IsWindowVisible(status);
            },
            20s))
            << "the first start shows where the printer is set";
        ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_quit, 0));
        ASSERT_EQ(program.wait_exit(20000), std::optional<DWORD>(0));
    }
    Program program;
    HWND tray = program.tray();
    ASSERT_NE(tray, nullptr);
    std::this_thread::sleep_for(2s);
    HWND status = program.status();
    EXPECT_TRUE(status && !IsWindowVisible(status)) << "a later start keeps to the tray";
    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_quit, 0));
    EXPECT_EQ(program.wait_exit(20000), std::optional<DWORD>(0));
}

TEST(DesktopMode, StatusWindowSettingsSaveAndTestPrintReachThePrinter) {
    Program program;
    ASSERT_TRUE(program.started()) << GetLastError();
    HWND tray = program.tray();
    ASSERT_NE(tray, nullptr) << "no tray window";

    HWND status = show_status(program, tray);
    ASSERT_NE(status, nullptr) << "Show Status shows no window";
    // The facts come from the program's status command.
    EXPECT_TRUE(wait_for([&] { return text_of(status, k_address_text).ends_with(L":3977"); }, 20s))
        << "address: " << narrow(text_of(status, k_address_text));

    // Not paired: the sync's refusal comes back to the window's button.
    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_sync_now, 0));
    ASSERT_TRUE(PostMessageW(GetDlgItem(status, k_sync_button), BM_CLICK, 0, 0));
    EXPECT_TRUE(wait_for([&] { return text_of(status, k_sync_button) == L"Sync failed"; }, 20s))
        << narrow(text_of(status, k_sync_button));

    // The printer settings, as a user sets them: an address, Save, Test print.
    FakePrinter printer;
    ASSERT_TRUE(PostMessageW(GetDlgItem(status, k_settings_button), BM_CLICK, 0, 0));
    HWND address = GetDlgItem(status, k_address_field);
    ASSERT_TRUE(wait_for([&] { return IsWindowVisible(address); }, 10s));
    const std::string entered = printer.address();
    const std::wstring typed(entered.begin(), entered.end());
    SendMessageW(address, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
    ASSERT_TRUE(PostMessageW(GetDlgItem(status, k_save_button), BM_CLICK, 0, 0));
    EXPECT_TRUE(wait_for([&] { return text_of(status, k_save_result) == L"Printer config saved"; }, 20s))
        << narrow(text_of(status, k_save_result));
    ASSERT_TRUE(PostMessageW(GetDlgItem(status, k_test_print_button), BM_CLICK, 0, 0));
    // One reading per look: read twice, the line can change from empty to "Printing..." in between.
    std::wstring outcome;
    EXPECT_TRUE(wait_for(
        [&] {
            outcome = text_of(status, k_test_print_result);
            return outcome != L"Printing..." && !outcome.empty();
        },
        30s));
    EXPECT_EQ(narrow(outcome), "Test receipt printed on " + printer.address());
    ASSERT_TRUE(wait_for([&] { return printer.done(); }, 10s));
    EXPECT_NE(printer.bytes().find("TEST PRINT"), std::string::npos);

    // Open drawer goes through the queue to the printer set now and shows its outcome.
    FakePrinter drawer;
    const std::string drawer_address = drawer.address();
    const std::wstring drawer_typed(drawer_address.begin(), drawer_address.end());
    SendMessageW(address, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(drawer_typed.c_str()));
    SendMessageW(GetDlgItem(status, k_save_result), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    ASSERT_TRUE(PostMessageW(GetDlgItem(status, k_save_button), BM_CLICK, 0, 0));
    ASSERT_TRUE(wait_for([&] { return text_of(status, k_save_result) == L"Printer config saved"; }, 20s));
    ASSERT_TRUE(PostMessageW(GetDlgItem(status, k_open_drawer_button), BM_CLICK, 0, 0));
    EXPECT_TRUE(wait_for([&] { return text_of(status, k_open_drawer_result) == L"Cash drawer opened"; }, 30s))
        << narrow(text_of(status, k_open_drawer_result));
    ASSERT_TRUE(wait_for([&] { return drawer.done(); }, 10s));
    EXPECT_EQ(drawer.bytes(), std::string("\x1B\x70\x00\x19\xFA", 5));

    // Closing the status window leaves the program running.
    SendMessageW(status, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(status));
    EXPECT_FALSE(program.wait_exit(500));

    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_quit, 0));
    EXPECT_EQ(program.wait_exit(20000), std::optional<DWORD>(0));
}

TEST(DesktopMode, ASecondStartHandsOverToTheRunningProgram) {
    Program program;
    ASSERT_TRUE(program.started()) << GetLastError();
    HWND tray = program.tray();
    ASSERT_NE(tray, nullptr) << "no tray window";
    HWND status = nullptr;
    ASSERT_TRUE(wait_for([&] { return (status = program.status()) != nullptr; }, 20s));
    SendMessageW(status, WM_CLOSE, 0, 0);
    ASSERT_FALSE(IsWindowVisible(status));

    // --status: the running program shows its status window; the new start ends with 0.
    {
        Program second(L"--status");
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait_exit(60000), std::optional<DWORD>(0));
    }
    EXPECT_TRUE(wait_for([&] { return IsWindowVisible(status); }, 20s)) << "the running program's window";
    EXPECT_EQ(windows_of_class(L"KorvelPosTray"), 1u) << "one tray icon";
    EXPECT_EQ(windows_of_class(L"KorvelPosStatus"), 1u);
    EXPECT_FALSE(program.wait_exit(0));

    // The print bridge keeps its own rule: without its port it ends with 1.
    {
        Program headless(L"--headless");
        ASSERT_TRUE(headless.started());
        EXPECT_EQ(headless.wait_exit(60000), std::optional<DWORD>(1));
    }
    EXPECT_FALSE(program.wait_exit(0)) << "the running program runs on";

    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_quit, 0));
    EXPECT_EQ(program.wait_exit(20000), std::optional<DWORD>(0));
}

// The receipt, program and network pages of the status window, driven through their
// controls, reach the program's store and settings.
TEST(DesktopMode, StatusWindowPagesSaveTheProgramsSettings) {
    Program program;
    ASSERT_TRUE(program.started()) << GetLastError();
    HWND tray = program.tray();
    ASSERT_NE(tray, nullptr) << "no tray window";
    HWND status = show_settings(program, tray);
    ASSERT_NE(status, nullptr) << "Show Status shows no settings";

    // The program page: the addresses with where they come from.
    const auto program_page = page_controls(SettingsPage::program);
    click(status, k_program_page_button);
    const int pos_url = 242, cloud_url = 243, shop = 241;
    ASSERT_TRUE(wait_for([&] { return IsWindowVisible(GetDlgItem(status, pos_url)); }, 20s));
    EXPECT_EQ(narrow(text_of(status, shop)), "Not paired");
    EXPECT_EQ(narrow(text_of(status, note_id(cloud_url))), "The built-in default");
    type(status, pos_url, "https://till.example.com");
    EXPECT_EQ(save(status, program_page.save, program_page.result), "POS address saved");
    EXPECT_TRUE(wait_for([&] { return text_of(status, pos_url) == L"https://till.example.com"; }, 20s));
    EXPECT_TRUE(wait_for([&] { return text_of(status, note_id(pos_url)).empty(); }, 20s)) << "saved: no note";
    type(status, cloud_url, "not an address!!");
    EXPECT_EQ(save(status, program_page.save, program_page.result),
              "'not an address!!' is not a web address: give http:// or https:// and a host name or IP address, "
              "such as https://pos.example.com");

    // The receipt page.
    click(status, program_page.back);
    const auto receipt_page = page_controls(SettingsPage::receipt);
    click(status, k_receipt_page_button);
    const int currency = 224, columns = 226;
    ASSERT_TRUE(wait_for([&] { return IsWindowVisible(GetDlgItem(status, currency)); }, 20s));
    type(status, currency, "EUR ");
    type(status, columns, "42");
    EXPECT_EQ(save(status, receipt_page.save, receipt_page.result), "Receipt settings saved");
    type(status, columns, "7");
    EXPECT_TRUE(save(status, receipt_page.save, receipt_page.result).starts_with("Receipt settings not saved: "))
        << narrow(text_of(status, receipt_page.result));

    // The network page: key mode shows the key; open again.
    click(status, receipt_page.back);
    const auto network_page = page_controls(SettingsPage::network);
    click(status, k_network_page_button);
    const int mode = 261, key = 262;
    ASSERT_TRUE(wait_for([&] { return IsWindowVisible(GetDlgItem(status, mode)); }, 20s));
    EXPECT_EQ(narrow(text_of(status, mode)), "Every device on the network");
    SendDlgItemMessageW(status, mode, CB_SETCURSEL, 1, 0);
    EXPECT_TRUE(save(status, network_page.save, network_page.result)
                    .starts_with("LAN access: key (other computers must send the device key)"))
        << narrow(text_of(status, network_page.result));
    EXPECT_TRUE(wait_for([&] { return text_of(status, key).starts_with(L"Device key: "); }, 20s));
    SendDlgItemMessageW(status, mode, CB_SETCURSEL, 0, 0);
    EXPECT_EQ(save(status, network_page.save, network_page.result),
              "LAN access: open (every device on the network may use the print server)");

    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_quit, 0));
    EXPECT_EQ(program.wait_exit(20000), std::optional<DWORD>(0));
}

// The save dialog is answered as a user would: its file name box is filled in and Save pressed.
TEST(DesktopMode, SaveSupportFileWritesAZipWhereTheUserChooses) {
    wchar_t temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::filesystem::path chosen = std::filesystem::path(temp) / L"korvel-support M\u00fcller.zip";
    std::error_code ec;
    std::filesystem::remove(chosen, ec);

    Program program;
    ASSERT_TRUE(program.started()) << GetLastError();
    HWND tray = program.tray();
    ASSERT_NE(tray, nullptr) << "no tray window";
    HWND status = show_settings(program, tray);
    ASSERT_NE(status, nullptr) << "Show Status shows no settings";
    click(status, k_program_page_button);
    ASSERT_TRUE(wait_for([&] { return IsWindowVisible(GetDlgItem(status, k_support_file_button)); }, 20s));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(status, k_log_folder_button)));

    click(status, k_support_file_button);
    HWND dialog = nullptr;
    ASSERT_TRUE(wait_for([&] { return (dialog = FindWindowW(L"#32770", L"Save support file")) != nullptr; }, 20s))
        << "no save dialog";
    EXPECT_EQ(narrow(text_of(status, k_tools_result)), "Saving...");
    // The file name box: the edit box inside the combo box cmb13 (a ComboBoxEx32).
    HWND name_box = nullptr;
    ASSERT_TRUE(wait_for(
        [&] {
            HWND combo = FindWindowExW(GetDlgItem(dialog, 0x47c), nullptr, L"ComboBox", nullptr);
            name_box = combo ? FindWindowExW(combo, nullptr, L"Edit", nullptr) : nullptr;
            return name_box != nullptr;
        },
        10s))
        << "the dialog has no file name box";
    wchar_t suggested[MAX_PATH] = {};
    SendMessageW(name_box, WM_GETTEXT, MAX_PATH, reinterpret_cast<LPARAM>(suggested));
    EXPECT_EQ(narrow(suggested), "korvel-pos-support.zip");
    SendMessageW(name_box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(chosen.wstring().c_str()));
    ASSERT_TRUE(PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0));

    EXPECT_TRUE(wait_for([&] { return text_of(status, k_tools_result) != L"Saving..."; }, 30s));
    EXPECT_EQ(text_of(status, k_tools_result), L"Support file written to " + chosen.wstring());
    std::string head(2, '\0');
    if (FILE* zip = _wfopen(chosen.c_str(), L"rb")) {
        head.resize(fread(head.data(), 1, head.size(), zip));
        fclose(zip);
    }
    EXPECT_EQ(head, "PK") << "no zip at " << narrow(chosen.wstring());
    std::filesystem::remove(chosen, ec);

    // Cancel writes nothing and says so.
    click(status, k_support_file_button);
    ASSERT_TRUE(wait_for([&] { return (dialog = FindWindowW(L"#32770", L"Save support file")) != nullptr; }, 20s))
        << "no save dialog the second time";
    ASSERT_TRUE(PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0));
    EXPECT_TRUE(wait_for([&] { return text_of(status, k_tools_result) == L"Not saved"; }, 20s))
        << narrow(text_of(status, k_tools_result));
    EXPECT_FALSE(std::filesystem::exists(chosen));

    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_quit, 0));
    EXPECT_EQ(program.wait_exit(20000), std::optional<DWORD>(0));
}

// --- The tray telling printer trouble and a failed Sync Now ----------------------------------
// What Wine's notification area shows is read from its own windows: the tooltip controls answer
// WM_GETTEXT from any process, and the icon's pixels are on the screen.

const std::wstring k_normal_tip = L"Korvel POS";
const std::wstring k_trouble_tip = L"Korvel POS \u2014 the printer has a problem: ";

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

// The texts of the tooltip controls on the desktop (visible ones only, or all): the icon's
// tooltip and the balloons.
std::vector<std::wstring> tooltip_texts(bool visible_only = false) {
    std::vector<std::wstring> texts;
    HWND tip = nullptr;
    while ((tip = FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr))) {
        if (visible_only && !IsWindowVisible(tip)) continue;
        wchar_t text[512] = {};
        DWORD_PTR length = 0;
        if (SendMessageTimeoutW(tip, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                                2000, &length)) {
            texts.emplace_back(text);
        }
    }
    return texts;
}

HWND tray_icon() {
    HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
    return tray ? FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
}

// The icon's tooltip as a person sees it: the pointer leaves the icon and rests on it
// until the tooltip shows.
std::optional<std::wstring> icon_tooltip() {
    HWND icon = tray_icon();
    if (!icon) return std::nullopt;
    RECT rect{};
    GetWindowRect(icon, &rect);
    SetCursorPos(rect.right + 300, rect.bottom + 300);
    std::this_thread::sleep_for(300ms);
    SetCursorPos((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    std::optional<std::wstring> shown;
    wait_for(
        [&] {
            for (const auto& text : tooltip_texts(true)) {
                if (text.starts_with(k_normal_tip)) shown = text;
            }
            return shown.has_value();
        },
        3s);
    return shown;
}

// How many pixels of the icon on the screen are the trouble badge's red.
int badge_pixels() {
    HWND icon = tray_icon();
    if (!icon) return -1;
    RECT rect{};
    GetWindowRect(icon, &rect);
    HDC screen = GetDC(nullptr);
    int red = 0;
    for (LONG y = rect.top; y < rect.bottom; ++y) {
        for (LONG x = rect.left; x < rect.right; ++x) {
            COLORREF c = GetPixel(screen, x, y);
            if (GetRValue(c) > 180 && GetGValue(c) < 80 && GetBValue(c) < 80) ++red;
        }
    }
    ReleaseDC(nullptr, screen);
    return red;
}

// A loopback port where nothing listens: a printer that is switched off.
std::string dead_printer() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(s);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// The status code of POST /print/receipt on the print server, or 0.
int print_receipt() {
    const std::string body =
        R"({"invoiceNumber":"INV-7","shopName":"Corner Shop","staffName":"Ana","createdAt":"2026-12-15T10:00:00Z",)"
        R"("lines":[{"name":"Phone","sellPrice":1000,"discount":0,"netPrice":1000}],"totalNet":1000,"invoiceType":"sale"})";
    const std::string request =
        "POST /print/receipt HTTP/1.1\r\nHost: 127.0.0.1:3977\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(3977);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
        char buffer[4096];
        int n = 0;
        while ((n = recv(s, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    closesocket(s);
    if (!reply.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(reply.substr(9, 3));
}

void set_printer(const std::string& address) {
    const std::wstring arguments = L"set-printer --address " + std::wstring(address.begin(), address.end());
    Program command(arguments.c_str());
    ASSERT_TRUE(command.started());
    ASSERT_EQ(command.wait_exit(60000), std::optional<DWORD>(0)) << address;
}

TEST(TrayTrouble, TheIconAndTooltipTellAFailedJobUntilAGoodOne) {
    forget_store();
    Winsock winsock;
    Program program;
    ASSERT_TRUE(program.started()) << GetLastError();
    HWND tray = program.tray();
    ASSERT_NE(tray, nullptr) << "no tray window";
    ASSERT_TRUE(wait_for([&] { return tray_icon() != nullptr; }, 30s));
    EXPECT_EQ(icon_tooltip(), k_normal_tip);
    EXPECT_EQ(badge_pixels(), 0);
    ASSERT_TRUE(wait_for([] { return print_receipt() != 0; }, 30s)) << "the print server answers";

    const auto dead = dead_printer();
    set_printer(dead);
    EXPECT_EQ(print_receipt(), 500);
    const std::wstring expected =
        k_trouble_tip + L"Cannot connect to printer at " + std::wstring(dead.begin(), dead.end());
    std::wstring tip;
    EXPECT_TRUE(wait_for([&] { return (tip = icon_tooltip().value_or(L"")).starts_with(expected); }, 20s))
        << narrow(tip);
    // The notification area keeps 127 characters of a tooltip.
    EXPECT_LE(tip.size(), 127u) << narrow(tip);
    EXPECT_TRUE(wait_for([] { return badge_pixels() > 10; }, 10s)) << badge_pixels();

    FakePrinter printer;
    set_printer(printer.address());
    EXPECT_EQ(print_receipt(), 200);
    EXPECT_TRUE(wait_for([&] { return printer.done(); }, 10s)) << "the good receipt reached the printer";
    EXPECT_TRUE(wait_for([&] { return (tip = icon_tooltip().value_or(L"")) == k_normal_tip; }, 20s)) << narrow(tip);
    EXPECT_TRUE(wait_for([] { return badge_pixels() == 0; }, 10s)) << badge_pixels();

    // Not paired: the tray's Sync Now fails, and a balloon says why.
    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_sync_now, 0));
    const std::wstring notice = L"The stock was not brought up to date: Not paired yet";
    EXPECT_TRUE(wait_for(
        [&] {
            for (const auto& text : tooltip_texts()) {
                if (text == notice) return true;
            }
            return false;
        },
        20s));

    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, k_quit, 0));
    EXPECT_EQ(program.wait_exit(20000), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace korvel::shell
