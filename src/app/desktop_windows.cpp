// Desktop mode on Windows. The tray and the windows are still to come: until then the program
// runs as the print bridge, as headless mode does. This file is where they start.
#include "app/headless.hpp"

#include "runtime/log.hpp"

namespace korvel::app {

// An interactive Windows session always has its desktop.
bool has_display() { return true; }

int run_desktop() {
    log::install_from_environment();
    log::info(log::Target::app, "No desktop shell in this build: running headless");
    return serve_headless(start_up());
}

}  // namespace korvel::app
