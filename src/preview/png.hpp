// One PNG writer (libpng) for the program's pictures: the receipt preview and the pairing
// QR code. Pure; safe on any thread.
#pragma once

#include "runtime/expected.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvel::preview {

// A greyscale PNG of `rows` (each packed as PNG stores it: one byte a pixel at bit depth 8,
// eight pixels a byte, the leftmost in the high bit, at bit depth 1), with its resolution
// when given. "PNG writer failed" when libpng fails.
[[nodiscard]] Result<std::string> write_grey_png(uint32_t width, int bit_depth, std::span<const uint8_t* const> rows,
                                                 std::optional<uint32_t> dots_per_inch = std::nullopt);

}  // namespace korvel::preview
