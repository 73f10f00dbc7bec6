/*
 * Takes a snapshot of the IPv4 default routes and of the network adapters with their addresses.
 * read_network() runs the two readers in turn and gives up at the first failure, so a snapshot
 * holds both halves or is not made. Both readers name an interface by its kernel index, which is
 * what lets a route be matched to an adapter. No state is kept between calls.
 */
#include "platform/lan_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace korvel::platform {
namespace {

// Interfaces of the rows of /proc/net/route whose destination is 0.0.0.0, in table order.
Result<std::vector<uint32_t>> read_default_routes() {
    std::ifstream routes("/proc/net/route");
    if (!routes) return fail("cannot read /proc/net/route");
    std::vector<uint32_t> interfaces;
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (!(fields >> iface >> destination)) continue;
        if (destination != "00000000") continue;
        // An index of 0 means the interface went away after the table was read; its row is
        // dropped. An interface with two such rows is listed twice.
        if (auto index = if_nametoindex(iface.c_str()); index != 0) interfaces.push_back(index);
    }
    return interfaces;
}

Result<std::vector<Adapter>> read_adapters() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail("getifaddrs failed");
    // The list must go back to freeifaddrs; the owner does this on every way out, exceptions
    // included.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<Adapter> adapters;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        uint32_t index = if_nametoindex(entry->ifa_name);
        if (index == 0) continue;
        auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.if_index == index; });
        // getifaddrs gives one entry per address, so an interface with two addresses comes up
        // twice and is gathered under one index. Inserting before the address check keeps an
        // interface that has no address.
        if (it == adapters.end()) it = adapters.insert(adapters.end(), Adapter{index, {}});
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            it->unicast.push_back({Family::ipv4, text});
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            it->unicast.push_back({Family::ipv6, {}});
        }
    }
    return adapters;
}

}  // namespace

Result<NetworkSnapshot> read_network() {
    auto routes = read_default_routes();
    if (!routes) return fail(routes.error());
    auto adapters = read_adapters();
    if (!adapters) return fail(adapters.error());
    return NetworkSnapshot{std::move(*routes), std::move(*adapters)};
}

}  // namespace korvel::platform
