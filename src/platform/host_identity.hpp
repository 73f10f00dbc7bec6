// Who this computer is on the network: its host name and the addresses of its
// interfaces (IPv4 and IPv6, every interface, loopback included). Read from the
// operating system on each call; callers cache what they need.
#pragma once

#include "runtime/expected.hpp"

#include <string>
#include <vector>

namespace korvel::platform {

// The machine's host name as the system reports it; empty when it cannot be read.
std::string host_name();

// The textual addresses of every interface (IPv6 without a zone).
[[nodiscard]] Result<std::vector<std::string>> interface_addresses();

}  // namespace korvel::platform
