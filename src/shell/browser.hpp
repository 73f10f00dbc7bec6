// Opens a web address in the user's default browser (Windows: ShellExecuteW "open").
// Only http and https addresses: handed to the shell, any other text could start a
// program or open a file.
#pragma once

#include "runtime/expected.hpp"

#include <string_view>

namespace korvel::shell {

// "Not a web address: <url>", or "Cannot open the browser: " and the system's text.
[[nodiscard]] Status open_in_browser(std::string_view url);

// Whether url starts with http:// or https:// (any letter case) and has no control characters.
bool is_web_address(std::string_view url);

}  // namespace korvel::shell
