/*
 * Matches adapters against the default-route interfaces by index, with the adapters' order
 * deciding, not the routes'.
 */
#include "platform/lan_address.hpp"

#include <algorithm>

namespace korvel::platform {

std::optional<std::string> select_lan_address(const NetworkSnapshot& network) {
    const auto& routed = network.default_route_interfaces;
    for (const auto& adapter : network.adapters) {
        if (std::find(routed.begin(), routed.end(), adapter.if_index) == routed.end()) continue;
        for (const auto& address : adapter.unicast) {
            // A routed adapter without an IPv4 address does not end the search; the next routed
            // one is tried.
            if (address.family == Family::ipv4) return address.text;
        }
    }
    return std::nullopt;
}

std::string discover_lan_address() {
    auto network = read_network();
    if (!network) return "127.0.0.1";
    return select_lan_address(*network).value_or("127.0.0.1");
}

}  // namespace korvel::platform
