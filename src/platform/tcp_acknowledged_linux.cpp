#include "platform/tcp_acknowledged.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace korvel::platform {

std::optional<uint64_t> tcp_acknowledged(std::uintptr_t socket, uint64_t written) {
    // Bytes written and not yet acknowledged, unsent ones included, the FIN too.
    int unacknowledged = 0;
    if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
    const auto pending = static_cast<uint64_t>(unacknowledged);
    return pending >= written ? 0 : written - pending;
}

}  // namespace korvel::platform
