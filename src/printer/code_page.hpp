// The text encodings a receipt can be printed in: utf-8 (the text's own bytes, no
// character-set command) or a single-byte code page selected with ESC t n.
#pragma once

#include "runtime/expected.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvel::printer {

inline constexpr std::string_view k_utf8 = "utf-8";

// Every accepted name in its canonical spelling, utf-8 first.
std::vector<std::string> encoding_names();

// The canonical name of an encoding given in any letter case, or the refusal that
// lists the accepted names.
[[nodiscard]] Result<std::string> canonical_encoding(std::string_view name);

}  // namespace korvel::printer
