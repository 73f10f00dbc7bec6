#include "platform/process.hpp"

#include "platform/windows_text.hpp"

#include <windows.h>

#include <string>

namespace korvel::platform {
namespace {

HANDLE g_stop = nullptr;  // a semaphore: every stop is counted, none is lost

BOOL WINAPI on_console_event(DWORD event) {
    ReleaseSemaphore(g_stop, 1, nullptr);
    // After these the system ends the process as soon as the handler returns: the handler waits
    // instead, and the process ends when the main thread has stopped it cleanly.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

Result<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(win32_error(GetLastError()));
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // Truncated: the longest Windows path is 32767 characters.
        if (buffer.size() > 32768) return fail(win32_error(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

void install_stop_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_stop = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop() { WaitForSingleObject(g_stop, INFINITE); }

void request_stop() { ReleaseSemaphore(g_stop, 1, nullptr); }

}  // namespace korvel::platform
