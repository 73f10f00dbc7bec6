// The computer's LAN IPv4 address: the first IPv4 unicast address of the first
// adapter, in the order the system lists adapters, that carries a default route
// (a route to 0.0.0.0, whatever its mask or metric). Nothing is filtered out:
// link-local and loopback addresses count. The choice is a pure function over what
// the platform reader collected; each platform file supplies read_network().
#pragma once

#include "runtime/expected.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

enum class Family { ipv4, ipv6, other };

struct UnicastAddress {
    Family family = Family::ipv4;
    std::string text;  // dotted decimal for IPv4
};

struct Adapter {
    uint32_t if_index = 0;
    std::vector<UnicastAddress> unicast;  // in list order
};

struct NetworkSnapshot {
    std::vector<uint32_t> default_route_interfaces;  // in route-table order
    std::vector<Adapter> adapters;                   // in the order the system lists them
};

std::optional<std::string> select_lan_address(const NetworkSnapshot& network);

// Reads the route table and the adapters from the operating system.
[[nodiscard]] Result<NetworkSnapshot> read_network();

// The discovered address, or "127.0.0.1" on any failure.
std::string discover_lan_address();

}  // namespace korvel::platform
