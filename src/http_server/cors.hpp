// The cross-origin policy of the print server and the JSON content-type rule.
// Pure functions over header values, shared by the listener and the tests.
#pragma once

#include <array>
#include <string_view>

namespace korvel::http_server {

inline constexpr std::string_view k_allow_methods = "GET,POST,OPTIONS";
inline constexpr std::string_view k_allow_headers = "*";
// In LAN access mode "key", where tablets send the device key.
inline constexpr std::string_view k_allow_headers_with_key = "*, Authorization";
inline constexpr std::string_view k_request_private_network = "Access-Control-Request-Private-Network";
inline constexpr std::string_view k_allow_private_network = "Access-Control-Allow-Private-Network";
inline constexpr std::string_view k_vary = "origin, access-control-request-method, access-control-request-headers";

// The seven origins allowed to call from a browser, compared byte for byte.
const std::array<std::string_view, 7>& allowed_origins();
bool is_allowed_origin(std::string_view origin);

// True for "application/json" or "application/<x>+json", with parameters allowed.
bool is_json_content_type(std::string_view content_type);

}  // namespace korvel::http_server
