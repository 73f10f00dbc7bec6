/*
 * Updates the shared printer status after a print attempt, in one locked step and only while that
 * address is still configured.
 */
#include "state/app_state.hpp"

#include "printer/transport.hpp"

namespace korvel {

void note_delivery(const SharedState& state, const std::string& address, bool reached) {
    auto name = printer::effective_address(address);
    state->with([&](AppState& s) {
        if (s.printer_config.printer_address != address) return;
        s.printer_connected = reached;
        s.printer_name = std::move(name);
    });
}

}  // namespace korvel
