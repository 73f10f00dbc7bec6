// The shell's log targets: the program's own lines, and the tray's.
#pragma once

#include "runtime/log.hpp"
#include "state/product.hpp"

namespace korvel::shell {

inline constexpr log::Target k_log{k_program_log_target};
inline constexpr log::Target k_tray_log{"korvel_pos::tray"};

}  // namespace korvel::shell
