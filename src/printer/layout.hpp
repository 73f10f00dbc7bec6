// The four receipt layouts (sale or trade-in, detailed or compact) and the choice of
// layout, copy count and copy label that the print endpoint makes per request.
// Each layout renders one copy as ESC/POS bytes in a fresh buffer; they cannot fail,
// keep no state and may run on any thread. Texts are printed as received (cut or
// wrapped only when the receipt settings ask) except that control characters become spaces; in a code page each
// character is written as the page's byte or its plain form (see code_page.hpp).
#pragma once

#include "printer/code_page.hpp"
#include "printer/receipt.hpp"
#include "printer/receipt_settings.hpp"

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

// One copy in any of the layouts and text encodings; the four above are this in utf-8.
std::string build_receipt(Layout layout, const PrintReceiptPayload& payload, uint32_t paper_width,
                          std::optional<std::string_view> label, TextEncoding encoding);
// The same with the shop's receipt settings: money format, line width and wrapping,
// logo, header and footer (the defaults give the bytes above).
std::string build_receipt(Layout layout, const PrintReceiptPayload& payload, uint32_t paper_width,
                          std::optional<std::string_view> label, TextEncoding encoding,
                          const ReceiptSettings& settings);

// Copy `index` laid out with the chosen layout and its own label (in utf-8 unless given).
std::string build_copy(const PrintReceiptPayload& payload, uint32_t paper_width, int index);
std::string build_copy(const PrintReceiptPayload& payload, uint32_t paper_width, int index, TextEncoding encoding);
std::string build_copy(const PrintReceiptPayload& payload, uint32_t paper_width, int index, TextEncoding encoding,
                       const ReceiptSettings& settings);

// A chart of the selected code page, as printer makers' self-test pages have: the
// page's bytes 0x80-0xFF in a grid, each row headed by the byte of its first cell and
// each column by the number added to it, so a shop can see whether the printer's table
// is the page the setting names. 16 cells a row on 80 mm paper, 8 on 58 mm. The
// encoding must name a page.
std::string build_code_page_chart(TextEncoding encoding, uint32_t paper_width);

class EscPosBuilder;

// The chart's part below its title: the grid and how to read it, left aligned, ending
// centred. For a receipt that shows the chart after its own text (the test receipt).
void code_page_chart_section(EscPosBuilder& b, TextEncoding encoding);

}  // namespace korvel::printer
