// Base64 (RFC 4648, standard alphabet, with padding) for stored binary values.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

std::string base64_encode(std::string_view bytes);

// Only the canonical form decodes: the length a multiple of 4, padding only at the end,
// unused bits zero, no white space. Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace korvel::platform
