/*
 * Builds the printer bytes of a test page from the given texts, the paper width and the text
 * encoding. One EscPosBuilder receives the lines in printing order and settles the line width,
 * which the ruler then makes visible. With a code page, a heading and its chart follow the closing
 * line.
 */
#include "printer/test_receipt.hpp"

#include "printer/escpos.hpp"
#include "printer/layout.hpp"

namespace korvel::printer {

std::pair<std::string, std::string> column_ruler(uint32_t columns) {
    std::string tens(columns, ' ');
    std::string units(columns, ' ');
    for (uint32_t column = 1; column <= columns; ++column) {
        units[column - 1] = static_cast<char>('0' + column % 10);
        // Tens appear only at each tenth column: for 24 columns, "1" stands above column 10 and
        // "2" above column 20, where the units show 0. The digit wraps, so column 100 shows 0.
        if (column % 10 == 0) tens[column - 1] = static_cast<char>('0' + column / 10 % 10);
    }
    return {std::move(tens), std::move(units)};
}

std::string build_test_receipt(const TestReceiptInfo& info, uint32_t paper_width, TextEncoding encoding,
                               std::optional<uint32_t> columns) {
    // The shop's line width shows in the ruler; the rest of its receipt settings are for receipts.
    ReceiptSettings settings;
    settings.columns = columns;
    EscPosBuilder b(paper_width, encoding, settings);
    b.line("Korvel POS Desktop");
    b.double_height(Switch::off);
    b.line("TEST PRINT");
    b.bold(Switch::off);
    b.blank();
    b.align(Align::left);
    b.separator();
    b.row("Version:", info.version);
    b.row("Print server:", info.server_address);
    b.row("Printer:", info.printer_address);
    b.row("Paper width:", std::to_string(paper_width) + " mm, " + std::to_string(b.width()) + " columns");
    b.row("Date:", info.date);
    b.separator();
    // Takes the builder's width, not `columns`, which may be absent; the ruler thus fills exactly
    // one line.
    auto [tens, units] = column_ruler(b.width());
    b.line(tens);
    b.line(units);
    b.separator();
    b.blank();
    b.align(Align::centre);
    b.line("The printer works.");
    if (encoding.page) {
        // Whether the printer's table is the page the setting names shows at a glance.
        b.blank();
        b.bold(Switch::on);
        b.line({encoding.page->name, ", ESC t ", std::to_string(encoding.number)});
        b.bold(Switch::off);
        code_page_chart_section(b, encoding);
    }
    // finish() is called on the moved builder, so nothing may be added after it.
    return std::move(b).finish();
}

}  // namespace korvel::printer
