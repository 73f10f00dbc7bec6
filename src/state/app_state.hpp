// AppState: the one shared record of the process. Start-up fills it, then shares it
// as SharedState (Shared<AppState>, a FIFO lock); every user copies or sets a few
// fields inside state->with(...) and never does I/O while holding it.
#pragma once

#include "database/lan_access.hpp"
#include "database/printer_config.hpp"
#include "printer/device.hpp"
#include "printer/receipt_settings.hpp"
#include "runtime/shared.hpp"
#include "state/product.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

inline constexpr const char* k_default_cloud_api_url = "http://localhost:8080/v1";
inline constexpr const char* k_default_pos_url = "http://localhost:3002";

struct AppState {
    db::PrinterConfig printer_config;
    db::PrinterSettings printer_settings;
    db::SerialSettings serial_settings;
    bool printer_connected = false;
    std::optional<std::string> printer_name;
    std::string local_ip = "127.0.0.1";
    std::string cloud_api_url = k_default_cloud_api_url;
    std::optional<std::string> auth_token;  // set together with shop_id
    std::optional<std::string> shop_id;
    std::optional<std::string> last_sync;
    // Host names the print server answers besides its built-in ones (host_check.hpp).
    std::vector<std::string> allowed_host_names;
    // Replaced whole on a change, so a print copies one pointer; never null.
    std::shared_ptr<const printer::ReceiptSettings> receipt_settings =
        std::make_shared<const printer::ReceiptSettings>();
    // Who may use the print server from other computers, with the device key.
    db::LanAccessSettings lan_access;
    // The web POS address and where it and cloud_api_url came from ("environment",
    // "saved", "fleet defaults", "built-in"; app/settings.hpp).
    std::string pos_url = k_default_pos_url;
    std::string pos_url_source = "built-in";
    std::string cloud_api_url_source = "built-in";
    // The outcome of the last sync of this run: its reply or its failure text.
    std::optional<std::string> last_sync_result;
    bool last_sync_failed = false;
};

using SharedState = std::shared_ptr<Shared<AppState>>;

// The configured printer as the queues reach it (type, address, serial line), or nothing
// when no address is set.
std::optional<printer::PrinterTarget> printer_target(const AppState& state);

// Records whether the configured printer took a job at `address`; a job for a printer
// that has been replaced meanwhile says nothing about the new one.
void note_delivery(const SharedState& state, const std::string& address, bool reached);

}  // namespace korvel
