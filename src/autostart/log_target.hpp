// The auto-start module's log target.
#pragma once

#include "runtime/log.hpp"

namespace korvel::autostart {

inline constexpr log::Target k_log{"korvel_pos::autostart"};

}  // namespace korvel::autostart
