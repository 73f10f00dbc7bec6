// The four receipt layouts (sale or trade-in, detailed or compact) and the choice of
// layout, copy count and copy label that the print endpoint makes per request.
// Each layout renders one copy as ESC/POS bytes in a fresh buffer; they cannot fail,
// keep no state and may run on any thread. Texts are printed as received (never cut
// or wrapped) except that control characters become spaces.
#pragma once

#include "printer/receipt.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::printer {

std::string build_sales_receipt_detailed(const PrintReceiptPayload& payload, uint32_t paper_width,
                                         std::optional<std::string_view> label);
std::string build_sales_receipt_compact(const PrintReceiptPayload& payload, uint32_t paper_width,
                                        std::optional<std::string_view> label);
std::string build_trade_in_receipt_detailed(const PrintReceiptPayload& payload, uint32_t paper_width,
                                            std::optional<std::string_view> label);
std::string build_trade_in_receipt_compact(const PrintReceiptPayload& payload, uint32_t paper_width,
                                           std::optional<std::string_view> label);

enum class Layout { sales_detailed, sales_compact, trade_in_detailed, trade_in_compact };

// Trade-in layouts for the invoice type "trade_in" exactly, detailed ones for the style
// "detailed" exactly (absent style: compact).
Layout choose_layout(const PrintReceiptPayload& payload);

// Copies to print: absent or 0 gives 1, above 3 gives 3.
int copy_count(const PrintReceiptPayload& payload);

// The label of copy `index` (from 0): the entry at that position of copyLabels, if any.
std::optional<std::string_view> copy_label(const PrintReceiptPayload& payload, int index);

// Copy `index` laid out with the chosen layout and its own label.
std::string build_copy(const PrintReceiptPayload& payload, uint32_t paper_width, int index);

}  // namespace korvel::printer
