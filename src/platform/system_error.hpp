// Failure texts of the C library's error numbers, portable across the platforms.
#pragma once

#include "runtime/expected.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace korvel::platform {

// The text of an error number (errno by default): "prefix" followed by the C library's words.
[[nodiscard]] inline unexpected<std::string> errno_error(std::string_view prefix, int err = errno) {
    return fail(std::string(prefix) + std::strerror(err));
}

}  // namespace korvel::platform
