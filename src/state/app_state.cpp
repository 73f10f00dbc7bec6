#include "state/app_state.hpp"

#include "printer/transport.hpp"

namespace korvel {

void note_delivery(const SharedState& state, const std::string& address, bool reached) {
    auto name = printer::effective_address(address);
    state->with([&](AppState& s) {
        if (s.printer_config.printer_address != address) return;
        s.printer_connected = reached;
        const bool told = s.printer_model && s.printer_model->first == address;
        s.printer_name = told ? s.printer_model->second : std::move(name);
    });
}

void note_probe(const SharedState& state, const std::string& address, bool reached,
                const std::optional<std::string>& model) {
    if (model) {
        state->with([&](AppState& s) {
            if (s.printer_config.printer_address == address) s.printer_model = std::pair{address, *model};
        });
    }
    note_delivery(state, address, reached);
}

}  // namespace korvel
