// The commands' log target: settings and pairing changes are the program's own lines.
#pragma once

#include "runtime/log.hpp"
#include "state/product.hpp"

namespace korvel::commands {

inline constexpr log::Target k_log{k_program_log_target};

}  // namespace korvel::commands
