// The Windows desktop mode of the real program under Wine: started without arguments it
// puts up its tray icon; the menu's Show Status opens the status window with the print
// server's address, Sync Now answers there, Quit ends the program with 0.
// KORVEL_POS_EXE (a compile definition) names the program, a path of the host.
#include "tray/status_window.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace korvel::tray {
namespace {

using namespace std::chrono_literals;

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

class Program {
public:
    Program() {
        std::wstring command = L"\"" + program_path() + L"\"";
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

private:
    PROCESS_INFORMATION m_info{};
    bool m_started = false;
};

TEST(DesktopMode, TrayMenuShowsStatusSyncsAndQuits) {
    Program program;
    ASSERT_TRUE(program.started()) << GetLastError();
    HWND tray = nullptr;
    ASSERT_TRUE(wait_for([&] { return (tray = window_of(program.id(), L"KorvelPosTray")) != nullptr; }, 60s))
        << "no tray window";

    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, 2, 0));  // Show Status
    HWND status = nullptr;
    ASSERT_TRUE(wait_for(
        [&] {
            status = window_of(program.id(), L"KorvelPosStatus");
            return status && IsWindowVisible(status);
        },
        20s));
    // The facts come from the program's status command.
    EXPECT_TRUE(wait_for([&] { return text_of(status, k_address_text).ends_with(L":3977"); }, 20s))
        << "address: " << std::string(text_of(status, k_address_text).begin(), text_of(status, k_address_text).end());
    EXPECT_EQ(text_of(status, k_printer_text), L"Disconnected");

    // Not paired: the sync's refusal comes back to the window's button.
    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, 4, 0));  // Sync Now
    EXPECT_TRUE(wait_for([&] { return text_of(status, k_sync_button) != L"Sync Now"; }, 20s));

    // Closing the status window leaves the program running.
    SendMessageW(status, WM_CLOSE, 0, 0);
    EXPECT_FALSE(program.wait_exit(500));

    ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, 6, 0));  // Quit
    EXPECT_EQ(program.wait_exit(20000), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace korvel::tray
