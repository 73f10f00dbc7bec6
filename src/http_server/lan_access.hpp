// The LAN access mode as the running print server applies it (database/lan_access.hpp
// says what each mode means). apply_lan_access() takes effect at once: requests from
// other computers are judged by the new mode from their next request on, and a change
// into or out of "off" makes the listener bind its new address. Thread-safe.
#pragma once

#include "database/lan_access.hpp"

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <string_view>

namespace korvel::http_server {

void apply_lan_access(db::LanAccessSettings settings);
db::LanAccessSettings current_lan_access();

// A peer of this computer: loopback, also as an IPv4-mapped IPv6 address. The till's
// own LAN address is another computer's as far as the mode goes.
bool is_this_computer(const boost::asio::ip::address& peer);

// What a request from another computer lacks under the current mode: empty when it may
// go on, else the reason for its 401 (key) or 403 (off).
struct LanRefusal {
    int status = 0;  // 0: allowed
    std::string_view text;
};
LanRefusal judge_lan_request(std::string_view authorization);

// The listener's hook, called after a change of mode that moves the bind address.
void on_lan_bind_change(std::function<void()> hook);

inline constexpr std::string_view k_device_key_required =
    "Device key required: send Authorization: Bearer <device key> (shown on the till's status page)";
inline constexpr std::string_view k_device_key_wrong =
    "Device key not accepted: use the key shown on the till's status page";
inline constexpr std::string_view k_this_computer_only = "This print server answers only this computer";

}  // namespace korvel::http_server
