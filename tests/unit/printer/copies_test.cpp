/*
 * Checks how many copies a receipt gets, which label and layout each copy takes, and how
 * build_copy joins these choices. Payloads differ only in the fields under test. The last test
 * compares build_copy's bytes with a direct call of the expected layout function, so it proves the
 * routing of layout, width and label but says nothing about what a layout prints.
 */
#include "printer/layout.hpp"

#include "escpos_render.hpp"

#include <gtest/gtest.h>

namespace korvel::printer {
namespace {

PrintReceiptPayload payload(std::string invoice_type, std::optional<std::string> style) {
    PrintReceiptPayload p;
    p.invoice_number = "INV-9";
    p.shop_name = "Shop";
    p.staff_name = "Staff";
    p.created_at = "now";
    p.invoice_type = std::move(invoice_type);
    p.thermal_style = std::move(style);
    return p;
}

TEST(CopyChoice, CountIsOneToThree) {
    // An absent count and 0 both give one copy, and anything above 3 is held at 3, up to 255, the
    // largest value the field can hold.
    const std::pair<std::optional<uint8_t>, int> cases[] = {
        {std::nullopt, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {7, 3}, {255, 3},
    };
    for (auto [copies, count] : cases) {
        auto p = payload("sale", std::nullopt);
        p.copies = copies;
        EXPECT_EQ(copy_count(p), count) << (copies ? std::to_string(*copies) : "absent");
    }
}

TEST(CopyChoice, LabelsGoByPosition) {
    auto p = payload("sale", std::nullopt);
    EXPECT_EQ(copy_label(p, 0), std::nullopt) << "no labels given";
    p.copy_labels = std::vector<std::string>{"CUSTOMER", ""};
    EXPECT_EQ(copy_label(p, 0), "CUSTOMER");
    EXPECT_EQ(copy_label(p, 1), "") << "an empty label is still a label";
    EXPECT_EQ(copy_label(p, 2), std::nullopt);
    // A negative index must give no label; used unchecked as a vector index it would wrap to a
    // huge position.
    EXPECT_EQ(copy_label(p, -1), std::nullopt);
}

TEST(CopyChoice, LayoutMatchesTypeAndStyleExactly) {
    struct Case {
        const char* invoice_type;
        std::optional<std::string> style;
        Layout layout;
    };
    // Both strings are compared whole, with case and spaces. Anything but "trade_in" falls back to
    // a sales layout, and anything but "detailed" to the compact one, so "Detailed" gives
    // trade_in_compact.
    const Case cases[] = {
        {"trade_in", "detailed", Layout::trade_in_detailed}, {"trade_in", std::nullopt, Layout::trade_in_compact},
        {"trade_in", "compact", Layout::trade_in_compact},   {"trade_in", "Detailed", Layout::trade_in_compact},
        {"trade_in", "full", Layout::trade_in_compact},      {"sale", "detailed", Layout::sales_detailed},
        {"sale", std::nullopt, Layout::sales_compact},       {"", "detailed", Layout::sales_detailed},
        {"trade-in", "detailed", Layout::sales_detailed},    {"TRADE_IN", std::nullopt, Layout::sales_compact},
        {"trade_in ", std::nullopt, Layout::sales_compact},  {"sale", "detailed ", Layout::sales_compact},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_layout(payload(c.invoice_type, c.style)), c.layout)
            << c.invoice_type << " / " << c.style.value_or("(absent)");
    }
}

// Each copy is laid out anew with its own label; a copy past the labels has none.
TEST(CopyChoice, BuildCopyUsesTheChosenLayoutAndTheCopysLabel) {
    auto p = payload("trade_in", "detailed");
    p.copies = 3;
    p.copy_labels = std::vector<std::string>{"CUSTOMER", "SHOP"};
    EXPECT_EQ(build_copy(p, 58, 0), build_trade_in_receipt_detailed(p, 58, "CUSTOMER"));
    EXPECT_EQ(build_copy(p, 58, 1), build_trade_in_receipt_detailed(p, 58, "SHOP"));
    EXPECT_EQ(build_copy(p, 58, 2), build_trade_in_receipt_detailed(p, 58, std::nullopt));
    // Labels are printed between "**" marks, so finding none shows that the third copy has no
    // label row.
    EXPECT_EQ(testing::render_escpos(build_copy(p, 80, 2)).find("**"), std::string::npos);

    // The same payload is changed step by step from here; its two labels stay in place, so index 1
    // is still "SHOP".
    p.invoice_type = "sale";
    p.thermal_style.reset();
    EXPECT_EQ(build_copy(p, 80, 1), build_sales_receipt_compact(p, 80, "SHOP"));
    p.thermal_style = "detailed";
    EXPECT_EQ(build_copy(p, 80, 0), build_sales_receipt_detailed(p, 80, "CUSTOMER"));
    p.invoice_type = "trade_in";
    p.thermal_style = "compact";
    EXPECT_EQ(build_copy(p, 80, 0), build_trade_in_receipt_compact(p, 80, "CUSTOMER"));
}

}  // namespace
}  // namespace korvel::printer
