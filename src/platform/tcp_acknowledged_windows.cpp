#include "platform/tcp_acknowledged.hpp"

#include <winsock2.h>
#include <mstcpip.h>

// Declared by the toolchain only for builds that target Windows 10 1703 or later; the
// program asks at run time and copes with a system that does not know it.
#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif

namespace korvel::platform {
namespace {

// The first version of the answer to SIO_TCP_INFO, as the system writes it; the
// toolchain's header declares it only for builds that target Windows 10 1703 or later.
struct TcpInfoV0 {
    int state;
    ULONG mss;
    ULONG64 connection_time_ms;
    BOOLEAN timestamps_enabled;
    ULONG rtt_us;
    ULONG min_rtt_us;
    ULONG bytes_in_flight;
    ULONG cwnd;
    ULONG snd_wnd;
    ULONG rcv_wnd;
    ULONG rcv_buf;
    ULONG64 bytes_out;
    ULONG64 bytes_in;
    ULONG bytes_reordered;
    ULONG bytes_retrans;
    ULONG fast_retrans;
    ULONG dup_acks_in;
    ULONG timeout_episodes;
    UCHAR syn_retrans;
};

}  // namespace

std::optional<uint64_t> tcp_acknowledged(std::uintptr_t socket, uint64_t written) {
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                   nullptr, nullptr) != 0 ||
        returned < sizeof info) {
        return std::nullopt;  // before Windows 10 1703, and under Wine
    }
    // Bytes sent less those still in flight: what the peer has acknowledged.
    const uint64_t sent = info.bytes_out;
    const uint64_t acknowledged = sent >= info.bytes_in_flight ? sent - info.bytes_in_flight : 0;
    return acknowledged >= written ? written : acknowledged;
}

}  // namespace korvel::platform
