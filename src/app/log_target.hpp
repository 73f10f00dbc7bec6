// The app module's log target: start-up, modes and settings are the program's own lines.
#pragma once

#include "runtime/log.hpp"
#include "state/product.hpp"

namespace korvel::app {

inline constexpr log::Target k_log{k_program_log_target};

}  // namespace korvel::app
