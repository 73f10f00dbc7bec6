// Reading a secret that someone types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

// Whether standard input is a terminal (a console on Windows).
[[nodiscard]] bool stdin_is_terminal();

// Writes the prompt to standard error and reads one line from the terminal without
// echoing it; nothing when the terminal could not be switched or input ended.
[[nodiscard]] std::optional<std::string> read_hidden_line(std::string_view prompt);

}  // namespace korvel::platform
