// The inventory sync's log target (below the database's, whose stock it writes).
#pragma once

#include "runtime/log.hpp"

namespace korvel::sync {

inline constexpr log::Target k_log{"korvel_pos::database::sync"};

}  // namespace korvel::sync
