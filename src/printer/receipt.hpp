// The receipt request records as the web POS sends them in a print request: one
// PrintReceiptPayload holding its ReceiptLine items. Plain values, no invariants:
// the decoder (http_server/request_decode.hpp) fills them, the layouts read them.
// Texts are kept exactly as received; the layouts make control characters harmless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::printer {

struct ReceiptLine {
    std::string name;
    std::optional<std::string> unique_key;  // serial number, printed as "S/N: ..."
    double sell_price = 0;
    double discount = 0;
    double net_price = 0;

    bool operator==(const ReceiptLine&) const = default;
};

struct PrintReceiptPayload {
    std::string invoice_number;
    std::string shop_name;
    std::string staff_name;
    std::string created_at;  // printed as sent, never parsed
    std::optional<std::string> customer_name;
    std::optional<std::string> customer_phone;
    std::vector<ReceiptLine> lines;
    double total_net = 0;
    std::string invoice_type;  // "trade_in" selects the trade-in layouts
    std::optional<uint8_t> copies;
    std::optional<std::vector<std::string>> copy_labels;
    std::optional<std::string> thermal_style;  // "detailed" selects the detailed layouts

    bool operator==(const PrintReceiptPayload&) const = default;
};

}  // namespace korvel::printer
