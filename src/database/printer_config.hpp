// The printer configuration record, kept in AppState and in table printer_config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::db {

struct PrinterConfig {
    std::string connection_type = "network";
    std::optional<std::string> printer_address;  // as the user entered it; absent when not configured
    uint32_t paper_width = 80;                   // millimetres

    bool operator==(const PrinterConfig&) const = default;
};

}  // namespace korvel::db
