/*
 * Picks the folders from environment variables on each call, without creating them or checking
 * that they exist.
 */
#include "platform/data_folder.hpp"

#include <cstdlib>

namespace korvel::platform {
namespace {

std::filesystem::path xdg_folder(const char* variable, const char* home_relative) {
    // An empty variable counts as unset: with HOME=/home/u, an empty XDG_CONFIG_HOME gives
    // /home/u/.config.
    if (const char* value = std::getenv(variable); value && *value) return value;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / home_relative;
    return ".";
}

}  // namespace

std::filesystem::path user_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

}  // namespace korvel::platform
