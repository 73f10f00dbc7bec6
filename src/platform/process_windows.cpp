#include "platform/process.hpp"

#include "platform/windows_text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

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
    if (!GetConsoleWindow()) {
        // The print bridge is a console program at heart: Ctrl+C, closing its console, log-off
        // and shut-down stop it. A GUI-subsystem process started without a console to attach
        // to (a service, a scheduled task, Wine from a terminal) gets one of its own; the
        // streams it was given stay as they were.
        HANDLE streams[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                            GetStdHandle(STD_ERROR_HANDLE)};
        if (AllocConsole()) {
            SetStdHandle(STD_INPUT_HANDLE, streams[0]);
            SetStdHandle(STD_OUTPUT_HANDLE, streams[1]);
            SetStdHandle(STD_ERROR_HANDLE, streams[2]);
        }
    }
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop() { WaitForSingleObject(g_stop, INFINITE); }

void request_stop() { ReleaseSemaphore(g_stop, 1, nullptr); }

}  // namespace korvel::platform

namespace korvel::platform {
namespace {

// A standard handle the process was given (a console, a file, a pipe), as opposed to none.
bool has_stream(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::vector<std::string> command_line_arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; wide && i < count; ++i) args.push_back(to_utf8(wide[i]));
    if (wide) LocalFree(wide);
    return args;
}

void prepare_standard_streams() {
    // A GUI-subsystem program gets no console of its own. Started from a prompt it has no
    // streams either, unless they were redirected: then its output goes to the prompt's.
    const bool out = has_stream(STD_OUTPUT_HANDLE), err = has_stream(STD_ERROR_HANDLE);
    if ((!out || !err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!out) (void)freopen("CONOUT$", "w", stdout);
        if (!err) (void)freopen("CONOUT$", "w", stderr);
        if (!has_stream(STD_INPUT_HANDLE)) (void)freopen("CONIN$", "r", stdin);
    }
    for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
}

bool has_display() { return true; }

}  // namespace korvel::platform
