// Per-user folders of the program.
//   Linux: data  = $XDG_DATA_HOME, else $HOME/.local/share, else "."
//          config = $XDG_CONFIG_HOME, else $HOME/.config, else "."
//   Windows: both the roaming application-data folder, else ".".
// The program's own folder "korvel-pos" is joined by the callers.
#pragma once

#include <filesystem>

namespace korvel::platform {

std::filesystem::path user_data_folder();
std::filesystem::path user_config_folder();

}  // namespace korvel::platform
