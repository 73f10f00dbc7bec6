#include "app/services.hpp"

namespace korvel::app {

void start_print_server_task(Runtime&, const Started&) {}

}  // namespace korvel::app
