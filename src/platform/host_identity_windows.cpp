/*
 * Reads the host name and the adapters' unicast addresses from Windows and returns them as UTF-8
 * or plain address text. The adapter list is a chain of structures inside one buffer, which is
 * grown until the system's answer fits and must outlive the walk over it.
 */
#include "platform/host_identity.hpp"

#include "platform/windows_text.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace korvel::platform {

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    // On success size becomes the length without the terminating null, which the view below relies
    // on.
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return to_utf8(std::wstring_view(name, size));
}

Result<std::vector<std::string>> interface_addresses() {
    // Sized in bytes, aligned for the structures written into it.
    std::vector<uint64_t> words(15000 / sizeof(uint64_t));
    ULONG size = static_cast<ULONG>(words.size() * sizeof(uint64_t));
    ULONG rc;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // A loop, not a single retry, because the list can grow between two calls; each overflow
    // leaves the needed byte count in size.
    while ((rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(words.data()),
                                      &size)) == ERROR_BUFFER_OVERFLOW) {
        // Rounds up to whole words: 15001 bytes need 1876 words, which hold 15008.
        words.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    }
    if (rc != NO_ERROR) return fail("GetAdaptersAddresses failed: " + win32_error(rc));
    std::vector<std::string> addresses;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(words.data()); adapter; adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            char text[INET6_ADDRSTRLEN] = {};
            if (address->sa_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
            } else if (address->sa_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
            } else {
                continue;
            }
            addresses.emplace_back(text);
        }
    }
    // Loopback is not always listed as an adapter address.
    addresses.emplace_back("127.0.0.1");
    // Both are added unconditionally, so a loopback address the walk already found appears twice.
    addresses.emplace_back("::1");
    return addresses;
}

}  // namespace korvel::platform
