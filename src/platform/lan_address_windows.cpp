/*
 * Takes the snapshot of default routes and adapters through the IP Helper functions. Each reader
 * lends a CallBuffer to the system, enlarges it while the system reports it too small, then copies
 * what it needs into plain vectors, so nothing returned points into the buffer. read_network()
 * reads the routes first, stops at the first failure and turns exhausted memory into a failure
 * too.
 */
#include "platform/lan_address.hpp"

#include "platform/windows_text.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace korvel::platform {
namespace {

// Call buffers of the IP Helper functions, sized in bytes but aligned for the structures
// (with 64-bit members) that the calls write into them.
class CallBuffer {
public:
    explicit CallBuffer(ULONG bytes) { resize(bytes); }
    void resize(ULONG bytes) {
        m_bytes = bytes;
        // Rounds up to whole 8-byte words: 60 bytes give (60 + 7) / 8 = 8 words, or 64 bytes. The
        // old contents are not kept, and a pointer taken from as() before a resize must not be
        // used after it.
        m_words.assign((static_cast<size_t>(bytes) + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    }
    template <class T>
    T* as() {
        return reinterpret_cast<T*>(m_words.data());
    }
    ULONG bytes() const { return m_bytes; }

private:
    ULONG m_bytes = 0;
    std::vector<uint64_t> m_words;
};

std::string dotted(const sockaddr_in& address) {
    // The address is stored in network order, so its bytes in memory are already in printing
    // order: C0 A8 01 14 gives 192.168.1.20.
    auto b = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[3]);
}

Result<std::vector<uint32_t>> read_default_routes() {
    CallBuffer buffer(60);
    // Goes in as the room available and comes back as the room needed, which the loop passes to
    // resize().
    ULONG size = buffer.bytes();
    DWORD rc;
    // The table may grow between calls: ask again with the size reported until it fits.
    while ((rc = GetIpForwardTable(buffer.as<MIB_IPFORWARDTABLE>(), &size, FALSE)) == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
    }
    if (rc != NO_ERROR) return fail("GetIpForwardTable failed: " + win32_error(rc));
    const auto* table = buffer.as<MIB_IPFORWARDTABLE>();
    std::vector<uint32_t> interfaces;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (table->table[i].dwForwardDest == 0) interfaces.push_back(table->table[i].dwForwardIfIndex);
    }
    return interfaces;
}

Result<std::vector<Adapter>> read_adapters() {
    CallBuffer buffer(15000);
    ULONG size = buffer.bytes();
    ULONG rc;
    while ((rc = GetAdaptersAddresses(AF_INET, 0, nullptr, buffer.as<IP_ADAPTER_ADDRESSES>(), &size)) ==
           ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
    }
    if (rc != NO_ERROR) return fail("GetAdaptersAddresses failed: " + win32_error(rc));
    std::vector<Adapter> adapters;
    // The entries and their address lists are linked inside the buffer, which must stay alive and
    // unresized during the walk.
    for (auto* adapter = buffer.as<IP_ADAPTER_ADDRESSES>(); adapter; adapter = adapter->Next) {
        Adapter entry{adapter->IfIndex, {}};
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (!address) continue;
            if (address->sa_family == AF_INET) {
                entry.unicast.push_back({Family::ipv4, dotted(*reinterpret_cast<const sockaddr_in*>(address))});
            } else {
                // Other families are recorded without their text; just IPv4 addresses are spelled
                // out.
                entry.unicast.push_back({address->sa_family == AF_INET6 ? Family::ipv6 : Family::other, {}});
            }
        }
        adapters.push_back(std::move(entry));
    }
    return adapters;
}

}  // namespace

Result<NetworkSnapshot> read_network() try {
    auto routes = read_default_routes();
    if (!routes) return fail(routes.error());
    auto adapters = read_adapters();
    if (!adapters) return fail(adapters.error());
    return NetworkSnapshot{std::move(*routes), std::move(*adapters)};
} catch (const std::bad_alloc&) {
    return fail("Network discovery failed: out of memory");
}

}  // namespace korvel::platform
