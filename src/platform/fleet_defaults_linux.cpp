#include "platform/fleet_defaults.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace korvel::platform {

FleetDefaults read_fleet_defaults() {
    std::string path = "/etc/korvel-pos/defaults.conf";
#ifdef KORVEL_TEST_SWITCHES
    // Test builds only: a shop's build always reads the system file.
    if (const char* test_path = std::getenv("KORVEL_TEST_DEFAULTS_FILE")) path = test_path;
#endif
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    return parse_fleet_defaults(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
}

}  // namespace korvel::platform
