/*
 * Turns Win32 error codes into readable UTF-8 and converts text between UTF-8 and UTF-16. Both
 * converters ask the system for the length first and then fill a string of that size;
 * win32_error() sends its text through to_utf8().
 */
#include "platform/windows_text.hpp"

#include <windows.h>

namespace korvel::platform {

std::string win32_error(unsigned long code) {
    wchar_t* buffer = nullptr;
    // The system allocates the text itself and stores its address in buffer, hence the cast of a
    // pointer to a pointer; LocalFree releases it once copied. Inserts such as %1 stay as they
    // are, since no arguments are passed.
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(code);
    return to_utf8(text);
}

// Without WC_ERR_INVALID_CHARS / MB_ERR_INVALID_CHARS the system puts U+FFFD where the
// input is not well-formed, so neither conversion fails on text.
std::string to_utf8(std::wstring_view text) {
    // The system call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    int size = static_cast<int>(text.size());
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    int size = static_cast<int>(text.size());
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

}  // namespace korvel::platform
