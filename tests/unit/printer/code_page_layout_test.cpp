// Receipts in a code page: ESC t after ESC @, rows exactly the line width after the
// plain forms, utf-8 as before, and the code page chart.
#include "printer/code_page.hpp"
#include "printer/escpos.hpp"
#include "printer/layout.hpp"

#include "escpos_render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace korvel::printer {
namespace {

using testing::render_escpos;

// Builds receipts and charts in single-byte code pages and inspects the raw bytes for table
// selection, row width, converted text and control characters. The tests take an encoding from
// in() and mostly share the payload from international(), whose characters force substitutions.
// printed_lines strips the commands, so that a line's size in bytes equals its printed columns.
// The UTF-8 test instead compares build_receipt with the individual layout builders, and the last
// test walks the chart's grid row by row.
constexpr Layout k_all_layouts[] = {Layout::sales_detailed, Layout::sales_compact, Layout::trade_in_detailed,
                                    Layout::trade_in_compact};

TextEncoding in(std::string_view name, std::optional<uint8_t> number = std::nullopt) {
    // With no number given, the page's own ESC t number is used; a given number replaces it.
    auto encoding = text_encoding(name, number);
    // A null page means UTF-8 output, so a misspelt name is reported here and not as a puzzling
    // byte difference later.
    EXPECT_NE(encoding.page, nullptr) << name;
    return encoding;
}

// Every text of the request carries characters that some page lacks.
PrintReceiptPayload international() {
    PrintReceiptPayload p;
    p.invoice_number = "№ 7–B";
    p.shop_name = "Café Müller";
    p.staff_name = "Łukasz “Łuk” Øberg";
    p.created_at = "2026-12-15 … 10:00";
    p.customer_name = "Ελλάδα Москва";
    p.customer_phone = "+30 € 21";
    p.invoice_type = "sale";
    // The nets add up to the total: 1200 - 100 = 1100, and 1100 - 300 = 800.
    p.lines = {{"Straße Œuvre €", "SN-ß", 1200, 100, 1100}, {"Łódź", std::nullopt, 0, 0, -300}};
    p.total_net = 800;
    return p;
}

// The printed lines: commands removed, split at LF.
std::vector<std::string> printed_lines(std::string_view bytes) {
    // Starts with one empty line so that back() is valid before the first LF. Text after the last
    // LF stays in the final element, which is empty when nothing follows.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = bytes[i];
        if (c == 0x1B) {
            // The skip counts the bytes after ESC; the loop's own increment passes ESC itself.
            i += bytes[i + 1] == '@' ? 1 : 2;  // ESC @, or ESC x n
        } else if (c == 0x1D) {
            i += 2;
        } else if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(static_cast<char>(c));
        }
    }
    return lines;
}

TEST(CodePageReceipt, TheTableIsSelectedRightAfterInitialise) {
    // The three cases are the page's own number (19, 0x13), an override, and an override of 0,
    // which must be sent as a real table number and not taken as absent. That last opening holds a
    // zero byte, hence its explicit length of 14. The literals are split because a, E and d would
    // otherwise be read as further hex digits of the escape before them.
    const std::pair<std::optional<uint8_t>, std::string_view> cases[] = {
        {std::nullopt,
         "\x1B@\x1Bt\x13\x1B"
         "a\x01\x1B"
         "E\x01\x1B!\x18"},
        {7,
         "\x1B@\x1Bt\x07\x1B"
         "a\x01\x1B"
         "E\x01\x1B!\x18"},
        {0, std::string_view("\x1B@\x1Bt\x00\x1B"
                             "a\x01\x1B"
                             "E\x01\x1B!\x18",
                             14)},
    };
    for (auto [number, opening] : cases) {
        for (auto layout : k_all_layouts) {
            auto bytes = build_receipt(layout, international(), 80, "COPY", in("cp858", number));
            EXPECT_TRUE(bytes.starts_with(opening)) << render_escpos(bytes);
            EXPECT_TRUE(
                bytes.ends_with("\x1B"
                                "d\x03\x1DV\x01"))
                << render_escpos(bytes);
            // ESC @ fills offsets 0 and 1 and ESC t starts at 2, so a search from 3 finds just a
            // second selection.
            EXPECT_EQ(bytes.find("\x1Bt", 3), std::string::npos) << "selected once per copy";
        }
    }
}

TEST(CodePageReceipt, Utf8IsTodaysBytes) {
    auto p = international();
    const std::string_view label = "KOPIE – Ø";
    EXPECT_EQ(build_receipt(Layout::sales_detailed, p, 80, label, {}), build_sales_receipt_detailed(p, 80, label));
    EXPECT_EQ(build_receipt(Layout::sales_compact, p, 58, label, {}), build_sales_receipt_compact(p, 58, label));
    EXPECT_EQ(build_receipt(Layout::trade_in_detailed, p, 80, {}, {}), build_trade_in_receipt_detailed(p, 80, {}));
    EXPECT_EQ(build_receipt(Layout::trade_in_compact, p, 58, {}, {}), build_trade_in_receipt_compact(p, 58, {}));
    // The number 3 must have no effect, because utf-8 has no page and therefore no table to
    // select.
    EXPECT_EQ(build_copy(p, 80, 0, text_encoding("utf-8", 3)), build_copy(p, 80, 0));
    auto bytes = build_copy(p, 80, 0);
    EXPECT_EQ(bytes.find("\x1Bt"), std::string::npos);
    EXPECT_NE(bytes.find("Café Müller\n"), std::string::npos) << "UTF-8 bytes as sent";
}

// With one byte per column, every row fills the line exactly, whatever became of its texts.
TEST(CodePageReceipt, RowsAreExactlyTheLineWidth) {
    // Matched by case and leading spaces, so an indented price row and the flush TOTAL: row each
    // need their own entry.
    const std::vector<std::string_view> detailed_labels = {
        "Invoice:",        "Date:",        "Staff:",      "Customer:",  "Phone:",
        "   Price:",       "   Discount:", "   Net:",     "   Value:",  "Subtotal:",
        "Total Discount:", "TOTAL:",       "Sell Total:", "Buy Total:", "Customer pays:"};
    const std::vector<std::string_view> compact_labels = {"  Price:", "  Net:", "  Value:", "TOTAL:", "Customer pays:"};
    for (std::string_view page :
         {"CP437", "CP850", "CP852", "CP858", "CP866", "CP1251", "CP1252", "CP1253", "ISO-8859-15"}) {
        for (uint32_t paper : {58u, 80u}) {
            const size_t width = chars_per_line(paper);
            for (auto layout : k_all_layouts) {
                bool detailed = layout == Layout::sales_detailed || layout == Layout::trade_in_detailed;
                const auto& labels = detailed ? detailed_labels : compact_labels;
                size_t rows = 0;
                for (const auto& line : printed_lines(build_receipt(layout, international(), paper, "X", in(page)))) {
                    for (auto label : labels) {
                        if (!line.starts_with(label) || line.starts_with("Customer: ")) continue;
                        EXPECT_EQ(line.size(), width) << page << " " << paper << " mm: " << line;
                        ++rows;
                        // Stops at the first matching label, so a line is measured and counted
                        // once.
                        break;
                    }
                }
                // Guards against passing without measuring anything, for example after the label
                // wording changes.
                EXPECT_GE(rows, 3u) << page << " " << paper << " mm";
            }
        }
    }
}

TEST(CodePageReceipt, HeaderRowsInPagesWithAndWithoutTheLetters) {
    auto p = international();
    p.customer_name = "Łódź €";
    // Each value mixes page bytes and plain forms character by character: CP858 has ó and € but
    // not Ł or ź, which become L and z.
    const std::pair<std::string_view, std::string_view> cases[] = {
        // Python: ("Łódź €").encode(page) where it can, else the plain form.
        {"CP852",
         "\x9d\xa2"
         "d\xab EUR"},
        {"CP858",
         "L\xa2"
         "dz \xd5"},
        {"CP1250",
         "\xa3\xf3"
         "d\x9f \x80"},
        {"CP437",
         "L\xa2"
         "dz EUR"},
        {"CP866", "Lodz EUR"},
    };
    for (auto [page, value] : cases) {
        auto lines = printed_lines(build_receipt(Layout::sales_detailed, p, 80, std::nullopt, in(page)));
        // A line has 48 columns on 80 mm paper and the label takes 9. The CP858 value is 6 bytes,
        // leaving 33 spaces; the CP852 value is 8 bytes because its € became EUR, leaving 31.
        // Padding counted before the conversion would miss this row.
        auto row = "Customer:" + std::string(48 - 9 - value.size(), ' ') + std::string(value);
        EXPECT_NE(std::find(lines.begin(), lines.end(), row), lines.end()) << page;
    }
}

TEST(CodePageReceipt, ControlCharactersStayMended) {
    auto p = international();
    p.shop_name =
        "A\x1B@B\x1D"
        "V\x01\x10\x04";
    // The length 7 keeps the zero byte inside the name; U+009B counts as two bytes in UTF-8, and
    // the lone 0xFA is malformed.
    p.customer_name = std::string("\x1Bp\x00\x19\xFA\u009b", 7);
    for (auto page : code_pages()) {
        auto bytes = build_receipt(Layout::sales_detailed, p, 80,
                                   "\x1B"
                                   "d",
                                   text_encoding(page.name, std::nullopt));
        auto rendered = render_escpos(bytes);
        EXPECT_EQ(rendered.find("<0x"), std::string::npos) << page.name << "\n" << rendered;
        EXPECT_EQ(rendered.find("<ESC p"), std::string::npos) << page.name;
        // Each control byte of the shop name turns into one space: ESC before @, GS before V, and
        // the three bytes after V. The harmless letters of the would-be commands remain as text.
        EXPECT_NE(rendered.find("A @B V   \n"), std::string::npos) << page.name << "\n" << rendered;
    }
}

TEST(CodePageChart, EveryUpperByteInAGridWithItsNumbers) {
    const std::pair<uint32_t, size_t> papers[] = {{80, 16}, {58, 8}};
    for (auto [paper, per_row] : papers) {
        auto bytes = build_code_page_chart(in("CP866", 17), paper);
        EXPECT_TRUE(
            bytes.starts_with("\x1B@\x1Bt\x11\x1B"
                              "a\x01"))
            << render_escpos(bytes);
        EXPECT_TRUE(
            bytes.ends_with("\x1B"
                            "d\x03\x1DV\x01"));
        auto lines = printed_lines(bytes);
        EXPECT_EQ(lines[0], "CP866");
        EXPECT_EQ(lines[1], "Code page chart, ESC t 17");
        auto heading =
            std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("    0 1"); });
        ASSERT_NE(heading, lines.end()) << render_escpos(bytes);
        // Three columns for the row label, then a space and a digit per cell: 35 columns for 16
        // cells, 19 for 8.
        EXPECT_EQ(heading->size(), 3 + 2 * per_row);
        EXPECT_TRUE(heading->ends_with(per_row == 16 ? "E F" : "6 7")) << *heading;
        int next = 0x80;
        // Rows must follow the heading without a gap, from 0x80 to 0xFF: 8 rows of 16 or 16 rows
        // of 8. The end check comes before the row is read.
        for (auto row = heading + 1; next <= 0xFF; ++row) {
            ASSERT_NE(row, lines.end());
            // Room for two hex digits, a space and the terminating zero.
            char label[4];
            std::snprintf(label, sizeof label, "%02X ", next);
            std::string expected = label;
            for (size_t k = 0; k < per_row; ++k) expected += {' ', static_cast<char>(next + k)};
            EXPECT_EQ(*row, expected);
            EXPECT_LE(row->size(), chars_per_line(paper));
            next += static_cast<int>(per_row);
        }
    }
    // The title must show the overriding number that is actually sent, not the page's own.
    auto overridden = build_code_page_chart(in("CP1252", 32), 80);
    EXPECT_NE(printed_lines(overridden)[1].find("ESC t 32"), std::string::npos);
}

}  // namespace
}  // namespace korvel::printer
