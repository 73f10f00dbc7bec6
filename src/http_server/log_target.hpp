// The print server's log targets: the listener's, and the routes' (jobs, drawer, pairing).
#pragma once

#include "runtime/log.hpp"

namespace korvel::http_server {

inline constexpr log::Target k_log{"korvel_pos::http_server"};
inline constexpr log::Target k_routes_log{"korvel_pos::http_server::routes"};

}  // namespace korvel::http_server
