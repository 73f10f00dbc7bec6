// Who may use the print server from other computers (setting "server.lan_access"):
//   open: everyone on the network, as the first builds did (the default);
//   key:  other computers send "Authorization: Bearer <device key>" on every request
//         but preflights; the key is random and stored protected like the cloud token
//         (setting "server.lan_key");
//   off:  the print server listens on loopback only.
// This computer (a loopback peer) never needs the key.
#pragma once

#include "database/store.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvel::db {

enum class LanAccess { open, key, off };

struct LanAccessSettings {
    LanAccess mode = LanAccess::open;
    std::string key;  // the device key; empty when none is stored or it cannot be read

    bool operator==(const LanAccessSettings&) const = default;
};

std::string_view lan_access_name(LanAccess mode);
std::optional<LanAccess> parse_lan_access(std::string_view name);

// 128 random bits as 32 lower-case hex digits: easy to read out and to type on a tablet.
std::string make_device_key();

// A stored mode this build does not know is "open" (the first builds' behaviour). A key
// that cannot be opened is logged and left empty: in "key" mode nobody else then gets in
// until a new key is made.
LanAccessSettings load_lan_access(Connection& connection);
// Mode and key in one transaction; a failure is logged at ERROR and returned.
[[nodiscard]] Status save_lan_access(DbHandle db, const LanAccessSettings& settings);

}  // namespace korvel::db
