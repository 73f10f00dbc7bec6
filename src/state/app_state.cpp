/*
 * Turns the shared settings into a printer target, and names the printer from that same target
 * when a delivery result is recorded under the state lock.
 */
#include "state/app_state.hpp"

#include "printer/transport.hpp"

namespace korvel {

std::optional<printer::PrinterTarget> printer_target(const AppState& state) {
    const auto& config = state.printer_config;
    if (!config.printer_address) return std::nullopt;
    printer::SerialLine line;
    line.baud = state.serial_settings.baud;
    line.flow = printer::parse_flow(state.serial_settings.flow).value_or(printer::Flow::none);
    return printer::printer_target(config.connection_type, *config.printer_address, line);
}

void note_delivery(const SharedState& state, const std::string& address, bool reached) {
    state->with([&](AppState& s) {
        // An unset address equals no string, so past this line printer_target has an address to
        // work with.
        if (s.printer_config.printer_address != address) return;
        s.printer_connected = reached;
        s.printer_name = printer::target_name(*printer_target(s));
    });
}

}  // namespace korvel
