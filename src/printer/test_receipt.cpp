/*
 * Builds the bytes of a short test slip: a heading, the caller's details as label and value rows,
 * then a ruler of the paper's columns and a closing line.
 */
#include "printer/test_receipt.hpp"

#include "printer/escpos.hpp"

namespace korvel::printer {

std::pair<std::string, std::string> column_ruler(uint32_t columns) {
    std::string tens(columns, ' ');
    std::string units(columns, ' ');
    for (uint32_t column = 1; column <= columns; ++column) {
        units[column - 1] = static_cast<char>('0' + column % 10);
        // Columns between the tens stay blank: with 12 columns, a 1 stands above the 0 of column
        // 10. The last % 10 keeps this to one digit, so column 100 shows 0.
        if (column % 10 == 0) tens[column - 1] = static_cast<char>('0' + column / 10 % 10);
    }
    return {std::move(tens), std::move(units)};
}

std::string build_test_receipt(const TestReceiptInfo& info, uint32_t paper_width, TextEncoding encoding) {
    EscPosBuilder b(paper_width, encoding);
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
    // Uses the same width as the paper width row, so the ruler's length matches the printed column
    // count.
    auto [tens, units] = column_ruler(b.width());
    b.line(tens);
    b.line(units);
    b.separator();
    b.blank();
    b.align(Align::centre);
    b.line("The printer works.");
    return std::move(b).finish();
}

}  // namespace korvel::printer
