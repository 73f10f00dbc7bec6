/*
 * Checks an address's scheme and characters, then hands it to the Windows shell; text that fails
 * the check never reaches ShellExecuteW.
 */
#include "shell/browser.hpp"

#include "platform/windows_text.hpp"

#include <windows.h>

#include <shellapi.h>

#include <string>

namespace korvel::shell {
namespace {

// prefix must be in lower case: only text is folded, and only A to Z.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_web_address(std::string_view url) {
    // As unsigned char, UTF-8 bytes from 0x80 up do not compare as negative, so they pass the
    // control character test.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return (starts_with_nocase(url, "http://") && url.size() > 7) ||
           (starts_with_nocase(url, "https://") && url.size() > 8);
}

Status open_in_browser(std::string_view url) {
    if (!is_web_address(url)) return fail("Not a web address: " + std::string(url));
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", platform::to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are errors; the system keeps the code for GetLastError.
    if (result <= 32) return fail("Cannot open the browser: " + platform::win32_error(GetLastError()));
    return {};
}

}  // namespace korvel::shell
