// What every platform's HTTP client checks before a request leaves: the URL's scheme and host,
// and the header lines. Internal to the sync module.
#pragma once

#include "runtime/expected.hpp"

#include <string>
#include <string_view>

namespace korvel::sync {

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// A header value may hold visible characters, spaces and tabs; anything else (CR and LF
// above all) would let the value write further header lines.
bool is_clean_header_line(std::string_view line);

// localhost, *.localhost, 127.0.0.0/8 and [::1]: names and addresses that never leave the computer.
bool is_loopback_host(std::string name);

// Only http and https, and plain http only to a loopback `host` (the headers carry the access
// token). `scheme` as parsed from `url`, in lower case.
[[nodiscard]] Status check_scheme(const std::string& url, const std::string& scheme, const std::string& host);

}  // namespace korvel::sync
