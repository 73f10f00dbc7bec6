// Result type of every operation that can fail: the value, or one line of text
// "prefix: cause" that names the failed step.
// Expected/unexpected are std::expected/std::unexpected; clang before 16 cannot use
// libstdc++'s std::expected, so there (the fuzz build) they are a stand-in of the same
// meaning.
#pragma once

#include <string>

#if defined(__clang__) && __clang_major__ < 16
#include "runtime/expected_compat.hpp"
namespace korvel {
template <class T, class E>
using Expected = compat::expected<T, E>;
using compat::unexpected;
}  // namespace korvel
#else
#include <expected>
namespace korvel {
template <class T, class E>
using Expected = std::expected<T, E>;
using std::unexpected;
}  // namespace korvel
#endif

namespace korvel {

template <class T>
using Result = Expected<T, std::string>;

using Status = Expected<void, std::string>;

inline unexpected<std::string> fail(std::string text) { return unexpected<std::string>(std::move(text)); }

}  // namespace korvel
