// The LAN access commands of the bridge and of `korvel-pos set-lan-access`: choose the
// mode, make or renew the device key, and report both. The running print server applies
// the result through http_server::apply_lan_access (the app layer does that).
#pragma once

#include "database/lan_access.hpp"
#include "state/command_context.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace korvel::commands {

// Whether "key" mode makes a new device key even when there is one.
enum class DeviceKey { keep, renew };

// Sets the mode in AppState and the store. "key" keeps the stored key unless asked to renew
// it or there is none; other modes keep the key for a later return to "key". A one-shot
// command fails when the store cannot take it ("LAN access not saved: …").
[[nodiscard]] Task<Result<db::LanAccessSettings>> cmd_set_lan_access(CommandContext ctx, db::LanAccess mode,
                                                                     DeviceKey key);

// "LAN access: key (…)" and, in "key" mode, a second line "Device key: <key>".
std::string lan_access_message(const db::LanAccessSettings& settings);

// {"mode":"key","key":"<key>"|null,"message":"…"} for the status page; the key only in "key" mode.
nlohmann::ordered_json lan_access_reply(const db::LanAccessSettings& settings);

}  // namespace korvel::commands
