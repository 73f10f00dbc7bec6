// Small text helpers shared by the modules: UTF-8 checks, repair and counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8 text: every invalid sequence becomes U+FFFD.
std::string utf8_or_replacement(std::string_view bytes);

// Number of Unicode code points in well-formed UTF-8 text (continuation bytes are not counted).
size_t code_points(std::string_view utf8);

// A path from UTF-8 text (a command's argument, a dialog's answer): on Windows a plain string
// would be read in the ANSI code page and miss a name such as "Müller".
std::filesystem::path path_from_utf8(std::string_view utf8);

// A moment as RFC 3339 UTC text with milliseconds: "2026-12-15T10:00:00.250+00:00".
std::string utc_time_text(std::chrono::system_clock::time_point time);

}  // namespace korvel::text
