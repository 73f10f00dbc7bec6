// The program is of the GUI subsystem, so Windows makes no console window for it; a one-shot
// command started from a console still writes its reply there. Here a console of the test's
// own starts korvel-pos.exe --version without redirected streams, and the reply is read back
// from that console's screen.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

std::wstring program_path() {
    std::wstring path = L"Z:";
    for (const char* c = KORVEL_POS_EXE; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

std::wstring console_text() {
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    std::wstring text;
    if (screen != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(screen, &info)) {
        text.resize(static_cast<size_t>(info.dwSize.X) * (info.dwCursorPosition.Y + 1));
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), {0, 0}, &read);
        text.resize(read);
    }
    if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
    return text;
}

TEST(Console, OneShotCommandWritesToTheConsoleItWasStartedFrom) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    // The screen is read back as written: a marker first.
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleW(out, L"prompt>\r\n", 9, &written, nullptr)) << GetLastError();
    CloseHandle(out);
    ASSERT_NE(console_text().find(L"prompt>"), std::wstring::npos) << "console cannot be read back";
    std::wstring command = L"\"" + program_path() + L"\" --version";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // No handles handed over: what a prompt does for a program it starts.
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    EXPECT_EQ(code, 0u);
    const auto text = console_text();
    EXPECT_NE(text.find(L"korvel-pos 0.1.0"), std::wstring::npos) << std::string(text.begin(), text.end());
    FreeConsole();
}

}  // namespace
