// The printer module's log target: deliveries, refusals and the queues' outcomes.
#pragma once

#include "runtime/log.hpp"

namespace korvel::printer {

inline constexpr log::Target k_log{"korvel_pos::printer::thermal"};

}  // namespace korvel::printer
