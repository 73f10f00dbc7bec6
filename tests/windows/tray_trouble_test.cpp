// The real program's tray under Wine tells printer trouble: after a receipt that fails at a
// printer that is switched off, its icon carries the red badge and its tooltip says so; after
// a good receipt both are as usual again. A failed Sync Now from the tray shows a balloon.
// What the notification area shows is read from Wine's own tray windows: the tooltip controls
// answer WM_GETTEXT from any process, and the icon's pixels are on the screen.
// KORVEL_POS_EXE (a compile definition) names the program, a path of the host.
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

namespace {

using namespace std::chrono_literals;

constexpr WPARAM k_sync_now = 4, k_quit = 6;
const std::wstring k_normal_tip = L"Korvel POS";
const std::wstring k_trouble_tip = L"Korvel POS \u2014 the printer has a problem: ";

std::wstring program_path() {
    std::wstring path = L"Z:";
    for (const char* c = KORVEL_POS_EXE; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

class Process {
public:
    explicit Process(const std::wstring& arguments) {
        std::wstring command = L"\"" + program_path() + L"\"" + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        m_started =
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_info);
    }
    ~Process() {
        if (!m_started) return;
        if (WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(m_info.hProcess, 99);
        CloseHandle(m_info.hThread);
        CloseHandle(m_info.hProcess);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return m_started; }
    DWORD id() const { return m_info.dwProcessId; }
    std::optional<DWORD> wait_exit(DWORD ms) {
        if (WaitForSingleObject(m_info.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(m_info.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION m_info{};
    bool m_started = false;
};

HWND window_of(DWORD process, const wchar_t* class_name) {
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, class_name, nullptr))) {
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        if (owner == process) return found;
    }
    return nullptr;
}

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

// A printer on loopback that takes one job: every byte until the program closes.
class FakePrinter {
public:
    FakePrinter() {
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
            while (recv(job, buffer, sizeof(buffer), 0) > 0) {
            }
            closesocket(job);
        });
    }
    ~FakePrinter() {
        closesocket(m_listener);
        m_thread.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    SOCKET m_listener = INVALID_SOCKET;
    unsigned short m_port = 0;
    std::thread m_thread;
};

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
    Process command(L" set-printer --address " + std::wstring(address.begin(), address.end()));
    ASSERT_TRUE(command.started());
    ASSERT_EQ(command.wait_exit(60000), std::optional<DWORD>(0)) << address;
}

class Winsock : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    void TearDown() override { WSACleanup(); }
};
const auto* const k_winsock = ::testing::AddGlobalTestEnvironment(new Winsock);

// A fresh store: not paired, no printer.
void forget_store() {
    wchar_t appdata[MAX_PATH] = {};
    ASSERT_GT(GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH), 0u);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(appdata) / L"korvel-pos", ec);
}

TEST(TrayTrouble, TheIconAndTooltipTellAFailedJobUntilAGoodOne) {
    forget_store();
    Process program(L"");
    ASSERT_TRUE(program.started()) << GetLastError();
    HWND tray = nullptr;
    ASSERT_TRUE(wait_for([&] { return (tray = window_of(program.id(), L"KorvelPosTray")) != nullptr; }, 60s));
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
