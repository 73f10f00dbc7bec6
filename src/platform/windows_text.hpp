// Text helpers shared by the Windows platform and auto-start files (Windows builds only).
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::platform {

// The system's description of a Win32 error code (FormatMessageW), on one line: the
// trailing line break and spaces removed. "Windows error N" when the system has none.
std::string win32_error(unsigned long code);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);

// UTF-8 to UTF-16; an invalid byte sequence becomes U+FFFD (as the system replaces it).
std::wstring to_wide(std::string_view text);

}  // namespace korvel::platform
