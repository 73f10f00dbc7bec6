// The fleet's defaults, set once for every user of the computer and read once at start:
//   Linux: /etc/korvel-pos/defaults.conf, lines "NAME=value" ("#" starts a comment line);
//   Windows: the values of HKEY_LOCAL_MACHINE\Software\Korvel\Korvel POS that the installer
//            writes from its properties.
// The names are those of the environment variables (POS_URL, CLOUD_API_URL). A missing
// file or key gives no defaults; they rank below the user's own stored settings.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korvel::platform {

using FleetDefaults = std::map<std::string, std::string, std::less<>>;

[[nodiscard]] FleetDefaults read_fleet_defaults();

// The lines of a defaults file; blank and "#" lines and lines without "=" are skipped,
// spaces around names and values dropped, the last of a repeated name wins.
[[nodiscard]] FleetDefaults parse_fleet_defaults(std::string_view text);

}  // namespace korvel::platform
