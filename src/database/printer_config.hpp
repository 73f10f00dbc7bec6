// The printer configuration record, kept in AppState and in table printer_config,
// and the printer settings added after it, kept in table settings.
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

// Settings of the printer beyond PrinterConfig. They live in table settings so that
// the columns of printer_config, which older builds read, never change.
struct PrinterSettings {
    bool status_query = false;                // ask the printer its status before each job
    std::string encoding = "utf-8";           // receipt text: utf-8 or a code page's name
    std::optional<uint8_t> code_page_number;  // ESC t number when the printer's differs from the page's own

    bool operator==(const PrinterSettings&) const = default;
};

// A change asked for by set-printer or the page bridge: an absent member keeps the
// stored value, except that a new encoding without a number goes back to the page's own.
struct PrinterSettingsChange {
    std::optional<bool> status_query;
    std::optional<std::string> encoding;
    std::optional<uint8_t> code_page_number;

    bool empty() const { return !status_query && !encoding && !code_page_number; }
};

inline PrinterSettings apply(PrinterSettings settings, const PrinterSettingsChange& change) {
    if (change.status_query) settings.status_query = *change.status_query;
    if (change.encoding) {
        settings.encoding = *change.encoding;
        settings.code_page_number = change.code_page_number;
    } else if (change.code_page_number) {
        settings.code_page_number = change.code_page_number;
    }
    return settings;
}

// The serial line of a printer on a serial port, kept in table settings
// (printer.baud, printer.flow); the program sets it on every open. The values are the
// words set-printer takes; a stored value that is not one of them loads as the default.
struct SerialSettings {
    uint32_t baud = 9600;
    std::string flow = "none";  // none, rts-cts or xon-xoff

    bool operator==(const SerialSettings&) const = default;
};

}  // namespace korvel::db
