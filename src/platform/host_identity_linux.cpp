/*
 * Asks the C library for the host name and the interface list, and turns each IPv4 or IPv6 entry
 * into text.
 */
#include "platform/host_identity.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>

namespace korvel::platform {

std::string host_name() {
    char name[256] = {};
    // One byte is held back, so the zero-filled array stays terminated even if the name is cut
    // short.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

Result<std::vector<std::string>> interface_addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail("getifaddrs failed");
    // Frees the list on every way out, including an exception from the vector.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<std::string> addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        addresses.emplace_back(text);
    }
    return addresses;
}

}  // namespace korvel::platform
