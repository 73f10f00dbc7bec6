// The addresses people type, checked before anything is saved: the command line, the
// status windows. Pure text rules; any thread.
#pragma once

#include "runtime/expected.hpp"

#include <string_view>

namespace korvel::commands {

// A printer address for its connection type, as people type it. For "network": a host
// name or IPv4 literal with an optional port 1-65535; other types are not checked here.
[[nodiscard]] Status check_printer_address(std::string_view connection_type, std::string_view address);

// Digits only, 1 to 65535.
[[nodiscard]] bool is_valid_port(std::string_view text);
// A letter, digit, '-', '.' or '_'.
[[nodiscard]] bool is_host_character(char c);

}  // namespace korvel::commands
