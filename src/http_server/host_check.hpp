// Which Host header values the print server answers (DNS rebinding): a page on any
// domain can point its name at the till, and its same-origin requests carry no Origin.
// Answered: an IP literal that is an address of this computer (loopback, its LAN
// addresses, IPv6 in brackets), "localhost" and "*.localhost", the machine's host name
// (plain and ".local"), and the names a shop lists in its settings. An HTTP/1.0 request
// without a Host header is answered too (HTTP/1.1 requires one). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::http_server {

// The names a shop allows besides the built-in ones; set at start-up, before serving.
void set_allowed_host_names(std::vector<std::string> names);

// True when a request with this Host value may be answered.
bool is_allowed_host(std::string_view host);

// A name as stored in the setting: lower case, no trailing dot; nullopt-like empty
// string when the text is not a host name (letters, digits, '-', '_' and dots).
std::string normalise_host_name(std::string_view name);

}  // namespace korvel::http_server
