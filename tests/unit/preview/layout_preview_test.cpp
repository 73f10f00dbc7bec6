// The four receipt layouts read back as a printer reads their bytes: what is bold, tall
// and within the paper is taken from the dots, not from the commands' spelling.
#include "preview/render.hpp"
#include "printer/escpos.hpp"
#include "printer/layout.hpp"

#include "picture.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace korvel::preview {
namespace {

using printer::Layout;
using testing::contains_rows;
using testing::draw;

printer::PrintReceiptPayload receipt() {
    printer::PrintReceiptPayload p;
    p.invoice_number = "INV-1042";
    p.shop_name = "Korvel Phones";
    p.staff_name = "Anna";
    p.created_at = "2027-01-03 14:05";
    p.customer_name = "Sam Lee";
    p.customer_phone = "0400 111 222";
    p.lines = {{"Phone X", "SN123", 1200, 100, 1100}, {"Old phone", std::nullopt, 0, 0, -300}};
    p.total_net = 800;
    return p;
}

struct Case {
    Layout layout;
    std::string title;  // the line under the shop name; empty when there is none
    std::string total_label;
    bool total_tall;
    int closing_wraps_58;  // the closing texts longer than 32 columns wrap on 58 mm paper
};

const Case k_cases[] = {
    {Layout::sales_detailed, "SALES INVOICE", "TOTAL:", true, 2},
    {Layout::sales_compact, "", "TOTAL:", false, 0},
    {Layout::trade_in_detailed, "TRADE-IN INVOICE", "Customer pays:", true, 2},
    {Layout::trade_in_compact, "TRADE-IN INVOICE", "Customer pays:", false, 0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << "layout " << static_cast<int>(c.layout); }

// One line on its own, as a printer draws it with the given modes.
Image line_alone(std::string_view modes, std::string_view text, uint32_t width) {
    return draw(std::string(testing::k_init) + std::string(modes) + std::string(text) + "\n", width).image;
}

std::string row_text(std::string_view label, std::string_view value, uint32_t columns) {
    return std::string(label) + std::string(columns - label.size() - value.size(), ' ') + std::string(value);
}

class LayoutPreview : public ::testing::TestWithParam<std::tuple<Case, uint32_t>> {};

TEST_P(LayoutPreview, EveryLineInsideThePaperAndTheTitlesBold) {
    const auto& [c, paper] = GetParam();
    const uint32_t width = paper_dots(paper);
    const uint32_t columns = printer::chars_per_line(paper);
    ASSERT_EQ(columns * 12, width);
    const auto bytes = printer::build_receipt(c.layout, receipt(), paper, "CUSTOMER COPY", {});
    const auto r = render(bytes, printer_options(paper, {}));
    ASSERT_FALSE(r.too_tall);
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
    EXPECT_EQ(r.image.width, width);

    // Separators fill the line exactly; rows and item lines never wrap, only the closing
    // texts that are longer than a 58 mm line.
    EXPECT_TRUE(contains_rows(r.image, line_alone("", std::string(columns, '-'), width), 0, 24));
    EXPECT_EQ(r.wrapped_lines, paper < 59 ? c.closing_wraps_58 : 0);

    // The shop name: centred, bold and double height.
    EXPECT_TRUE(contains_rows(r.image, line_alone("\033a\x01\033!\x18", "Korvel Phones", width), 0, 48))
        << "the shop name is not bold and double height";
    if (!c.title.empty()) {
        EXPECT_TRUE(contains_rows(r.image, line_alone("\033a\x01\033E\x01", c.title, width), 0, 24))
            << c.title << " is not bold";
    }
    // The copy label: bold, centred.
    EXPECT_TRUE(contains_rows(r.image, line_alone("\033a\x01\033E\x01", "** CUSTOMER COPY **", width), 0, 24));
    // The grand total: bold (and double height in the detailed layouts).
    const auto total = row_text(c.total_label, "800", columns);
    if (c.total_tall) {
        EXPECT_TRUE(contains_rows(r.image, line_alone("\033!\x18", total, width), 0, 48)) << c.total_label;
    } else {
        EXPECT_TRUE(contains_rows(r.image, line_alone("\033E\x01", total, width), 0, 24)) << c.total_label;
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Case, uint32_t>>& info) {
    constexpr const char* names[] = {"sales_detailed", "sales_compact", "trade_in_detailed", "trade_in_compact"};
    return std::string(names[static_cast<int>(std::get<0>(info.param).layout)]) + "_" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(FourLayoutsTwoPapers, LayoutPreview,
                         ::testing::Combine(::testing::ValuesIn(k_cases), ::testing::Values(58u, 80u)), case_name);

}  // namespace
}  // namespace korvel::preview
