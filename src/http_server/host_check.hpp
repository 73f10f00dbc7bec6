// Which Host header values the print server answers (DNS rebinding): a page on any
// domain can point its name at the till, and its same-origin requests carry no Origin.
// Answered: an IP literal that is an address of this computer (loopback, its LAN
// addresses, IPv6 in brackets), "localhost" and "*.localhost", the machine's host name
// (plain and ".local"), and the names a shop lists in its settings, which AppState holds
// (allowed_host_names, commands/allowed_hosts.hpp). An HTTP/1.0 request without a Host
// header is answered too (HTTP/1.1 requires one). Thread-safe.
#pragma once

#include "state/app_state.hpp"

#include <string_view>

namespace korvel::http_server {

// True when a request with this Host value may be answered. The state's lock is taken
// only for a name that is not one of the built-in ones.
bool is_allowed_host(std::string_view host, const Shared<AppState>& state);

}  // namespace korvel::http_server
