// How much of what a program wrote to a connected TCP socket the peer has acknowledged,
// as the system's TCP stack counts it (Linux: the unacknowledged count SIOCOUTQ;
// Windows: the TCP information query SIO_TCP_INFO, Windows 10 1703 and later). Callers
// use it to tell that a printer has every byte, and that a slow one still takes bytes.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel::platform {

// Of the `written` bytes handed to the socket (its native handle), those the peer has
// acknowledged, at most `written`; nothing where the system cannot tell. On Linux the FIN of
// a half-close counts as one more byte: all `written` count only once it is acknowledged too.
std::optional<uint64_t> tcp_acknowledged(std::uintptr_t socket, uint64_t written);

}  // namespace korvel::platform
