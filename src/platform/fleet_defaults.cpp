/*
 * Turns defaults text into a name-to-value map, one line per pass, copying only the names and
 * values it keeps.
 */
#include "platform/fleet_defaults.hpp"

namespace korvel::platform {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

FleetDefaults parse_fleet_defaults(std::string_view text) {
    FleetDefaults defaults;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        // Without a final newline, find gives npos; the emptied view then ends the loop after this
        // line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = trim(line.substr(0, eq));
        if (name.empty()) continue;
        // Only the first "=" splits: "A = b=c" stores "b=c" under "A", and "A=" stores an empty
        // value.
        defaults.insert_or_assign(std::string(name), std::string(trim(line.substr(eq + 1))));
    }
    return defaults;
}

}  // namespace korvel::platform
