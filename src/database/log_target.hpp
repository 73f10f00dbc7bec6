// The database module's log target.
#pragma once

#include "runtime/log.hpp"

namespace korvel::db {

inline constexpr log::Target k_log{"korvel_pos::database"};

}  // namespace korvel::db
