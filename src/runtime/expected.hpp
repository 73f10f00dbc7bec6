// Result type of every operation that can fail: the value, or one line of text
// "prefix: cause" that names the failed step.
#pragma once

#include <expected>
#include <string>

namespace korvel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace korvel
