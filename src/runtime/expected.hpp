// Result type of every operation that can fail: the value, or one line of text
// "prefix: cause" that names the failed step.
#pragma once

#include <expected>
#include <string>

namespace korvel {

template <class T, class E>
using Expected = std::expected<T, E>;
using std::unexpected;

template <class T>
using Result = Expected<T, std::string>;

using Status = Expected<void, std::string>;

inline unexpected<std::string> fail(std::string text) { return unexpected<std::string>(std::move(text)); }

}  // namespace korvel
