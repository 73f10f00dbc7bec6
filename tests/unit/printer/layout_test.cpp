/*
 * Compares whole receipts with expected renderings, then checks single rules of the layout: line
 * width, rounding, padding, discounts and control characters. Small builders derive payloads from
 * one shared base, a table pairs each with a layout function, a paper width and a label, and
 * render_escpos turns the resulting bytes into text that can be read in a failure. The expected
 * texts follow from the exact amounts in the builders, so the two must be changed together.
 */
#include "printer/escpos.hpp"
#include "printer/layout.hpp"

#include "escpos_render.hpp"

#include <gtest/gtest.h>

namespace korvel::printer {
namespace {

using testing::render_escpos;

// The expectations: the rendering of the bytes, one printed line per line.
constexpr std::string_view k_sales_detailed_80_label =
    R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel Phones
<ESC ! 8>SALES INVOICE
<ESC E 0><ESC E 1>** CUSTOMER COPY **
<ESC E 0>
<ESC a 0>================================================
Invoice:                                INV-1001
Date:                       2024-05-01T10:15:00Z
Staff:                                      Dana
Customer:                                Sam Lee
Phone:                              0400 111 222
================================================
<ESC E 1>ITEMS
<ESC E 0>------------------------------------------------
<ESC E 1>1. Phone X
<ESC E 0>   S/N: SN123
   Price:                                   1200
   Discount:                                -100
   Net:                                     1100

<ESC E 1>2. Case
<ESC E 0>   Price:                                     26
   Net:                                       26
================================================
Subtotal:                                   1226
Total Discount:                             -100
------------------------------------------------
<ESC E 1><ESC ! 24>TOTAL:                                      1124
<ESC ! 8><ESC E 0>================================================

<ESC a 1>Thank you for shopping at Korvel Phones!

Keep this receipt for your records.
<ESC d 3><GS V 1>)golden";

// Label, customer and phone are not set, and their lines are left out rather than printed empty.
// No discount is above zero, so the Discount rows and the Subtotal block are missing too, yet each
// item keeps its Net row.
constexpr std::string_view k_sales_detailed_58 = R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel Phones
<ESC ! 8>SALES INVOICE
<ESC E 0>
<ESC a 0>================================
Invoice:                INV-1002
Date:           2024-05-02 09:00
Staff:                      Dana
================================
<ESC E 1>ITEMS
<ESC E 0>--------------------------------
<ESC E 1>1. Cable
<ESC E 0>   Price:                     15
   Net:                       15

<ESC E 1>2. Returned phone
<ESC E 0>   Price:                  -2015
   Net:                    -2015
================================
<ESC E 1><ESC ! 24>TOTAL:                     -2000
<ESC ! 8><ESC E 0>================================

<ESC a 1>Thank you for shopping at Korvel Phones!

Keep this receipt for your records.
<ESC d 3><GS V 1>)golden";

// The compact sale puts price and discount on one row and adds Net for the discounted item: Phone
// X has both rows, Case just its price, with 25.5 printed as 26. Number and date stand centred
// without captions, since ESC a 0 comes after them.
constexpr std::string_view k_sales_compact_80_label =
    R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel Phones
<ESC ! 8><ESC E 0><ESC E 1>** SHOP COPY **
<ESC E 0>
INV-1001
2024-05-01T10:15:00Z
Customer: Sam Lee
<ESC a 0>------------------------------------------------
<ESC E 1>Phone X
<ESC E 0>  S/N: SN123
  Price: 1200                         Disc: -100
  Net:                                      1100
<ESC E 1>Case
<ESC E 0>  Price:                                      26
------------------------------------------------
<ESC E 1>TOTAL:                                      1124
<ESC E 0>------------------------------------------------
Staff: Dana

<ESC a 1>Thank you!
<ESC d 3><GS V 1>)golden";

// Without a label its line vanishes, but the blank line under the shop name stays.
constexpr std::string_view k_sales_compact_58 = R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel Phones
<ESC ! 8><ESC E 0>
INV-1003
2024-05-03
<ESC a 0>--------------------------------
<ESC E 1>Charger
<ESC E 0>  Price:                      30
<ESC E 1>Refund
<ESC E 0>  Price:                     -80
--------------------------------
<ESC E 1>TOTAL:                       -50
<ESC E 0>--------------------------------
Staff: Dana

<ESC a 1>Thank you!
<ESC d 3><GS V 1>)golden";

// Item numbers start again at 1 in the bought part, and bought values lose their minus sign: a net
// of -1200 becomes Value 1200. Sell Total is 850 - 100 = 750 and Buy Total 1200 + 100 = 1300. The
// last amount is not their difference of -550 but the payload's own total, -450, printed as Shop
// pays 450.
constexpr std::string_view k_trade_in_detailed_80_label =
    R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel Phones
<ESC ! 8>TRADE-IN INVOICE
<ESC E 0><ESC E 1>** CUSTOMER COPY **
<ESC E 0>
<ESC a 0>================================================
Invoice:                                   TI-77
Date:                  2024-05-04T12:00:00+10:00
Staff:                                      Dana
Customer:                                Sam Lee
Phone:                              0400 111 222
================================================
<ESC E 1>SOLD TO CUSTOMER:
<ESC E 0>------------------------------------------------
<ESC E 1>1. Phone Y
<ESC E 0>   S/N: IMEI-1
   Price:                                    900
   Discount:                                 -50
   Net:                                      850
<ESC E 1>2. Screen fix
<ESC E 0>   Price:                                      0
   Discount:                                -100
   Net:                                     -100
------------------------------------------------
<ESC E 1>Sell Total:                                  750
<ESC E 0>================================================
<ESC E 1>BOUGHT FROM CUSTOMER:
<ESC E 0>------------------------------------------------
<ESC E 1>1. Old Phone
<ESC E 0>   S/N: IMEI-9
   Value:                                   1200
<ESC E 1>2. Screen fix
<ESC E 0>   Value:                                    100
------------------------------------------------
<ESC E 1>Buy Total:                                  1300
<ESC E 0>================================================
<ESC E 1><ESC ! 24>Shop pays:                                   450
<ESC ! 8><ESC E 0>================================================

<ESC a 1>Thank you for trading at Korvel Phones!

Keep this receipt for your records.
<ESC d 3><GS V 1>)golden";

// With nothing sold, the whole sold part is left out, heading and total included. A total of
// exactly 0 goes to the customer's side, hence Customer pays 0.
constexpr std::string_view k_trade_in_detailed_58 = R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel Phones
<ESC ! 8>TRADE-IN INVOICE
<ESC E 0>
<ESC a 0>================================
Invoice:                   TI-78
Date:                 2024-05-05
Staff:                      Dana
================================
<ESC E 1>BOUGHT FROM CUSTOMER:
<ESC E 0>--------------------------------
<ESC E 1>1. Tablet
<ESC E 0>   Value:                    300
--------------------------------
<ESC E 1>Buy Total:                   300
<ESC E 0>================================
<ESC E 1><ESC ! 24>Customer pays:                 0
<ESC ! 8><ESC E 0>================================

<ESC a 1>Thank you for trading at Korvel Phones!

Keep this receipt for your records.
<ESC d 3><GS V 1>)golden";

// Price is the net amount here, 850 for Phone Y rather than 900, and the discount gets no row.
// Items have no numbers and the parts no totals. Each part ends in a dashed rule, and one double
// rule follows the last part.
constexpr std::string_view k_trade_in_compact_80_label =
    R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel Phones
<ESC ! 8>TRADE-IN INVOICE
<ESC E 0><ESC E 1>** STORE COPY **
<ESC E 0>TI-77
2024-05-04T12:00:00+10:00
Customer: Sam Lee
<ESC a 0>================================================
<ESC E 1>SOLD TO CUSTOMER:
<ESC E 0>Phone Y
  S/N: IMEI-1
  Price:                                     850
Screen fix
  Price:                                    -100
------------------------------------------------
<ESC E 1>BOUGHT FROM CUSTOMER:
<ESC E 0>Old Phone
  S/N: IMEI-9
  Value:                                    1200
Screen fix
  Value:                                     100
------------------------------------------------
================================================
<ESC E 1>Customer pays:                               250
<ESC E 0>------------------------------------------------
Staff: Dana

<ESC a 1>Thank you!
<ESC d 3><GS V 1>)golden";

// The total of -15000.5 shows as 15000: the minus sign turns into the words Shop pays, and the
// half goes to the even neighbour.
constexpr std::string_view k_trade_in_compact_58 = R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel Phones
<ESC ! 8>TRADE-IN INVOICE
<ESC E 0>TI-79
2024-05-06
<ESC a 0>================================
<ESC E 1>SOLD TO CUSTOMER:
<ESC E 0>Cable
  Price:                      20
--------------------------------
================================
<ESC E 1>Shop pays:                 15000
<ESC E 0>--------------------------------
Staff: Dana

<ESC a 1>Thank you!
<ESC d 3><GS V 1>)golden";

// The serial comes last here so that a call can leave it out, but second in the braces, where the
// order is that of ReceiptLine's members. The three amounts are all doubles, so swapping two of
// them compiles and shows up only in the printed numbers.
ReceiptLine item(std::string name, double sell, double discount, double net,
                 std::optional<std::string> serial = std::nullopt) {
    return {std::move(name), std::move(serial), sell, discount, net};
}

// Lines, total and customer are left for the caller to set, and the type stays sale until a
// trade-in builder changes it.
PrintReceiptPayload base(std::string invoice, std::string created_at) {
    PrintReceiptPayload p;
    p.invoice_number = std::move(invoice);
    p.shop_name = "Korvel Phones";
    p.staff_name = "Dana";
    p.created_at = std::move(created_at);
    p.invoice_type = "sale";
    return p;
}

// A discounted phone with its serial number and a case at a half price that rounds up.
PrintReceiptPayload sale_with_customer() {
    auto p = base("INV-1001", "2024-05-01T10:15:00Z");
    p.customer_name = "Sam Lee";
    p.customer_phone = "0400 111 222";
    // The prices add up to 1225.5, printed as Subtotal 1226. The nets add up to 1125.5, which
    // would print as 1126, so the expected TOTAL of 1124 can come only from total_net and not from
    // the lines.
    p.lines = {item("Phone X", 1200, 100, 1100, "SN123"), item("Case", 25.5, 0, 25.5)};
    p.total_net = 1124.5;  // a half that rounds down to even
    return p;
}

// No discount anywhere (a negative one counts as none) and a negative total.
PrintReceiptPayload sale_with_refund() {
    auto p = base("INV-1002", "2024-05-02 09:00");
    p.lines = {item("Cable", 15, 0, 15), item("Returned phone", -2015, -5, -2015)};
    p.total_net = -2000;
    return p;
}

// Also used to measure the dashed rules, so its texts must hold no long run of dashes.
PrintReceiptPayload small_sale() {
    auto p = base("INV-1003", "2024-05-03");
    p.lines = {item("Charger", 30, 0, 30), item("Refund", -80, 0, -80)};
    p.total_net = -50;
    return p;
}

// Sold only, bought only, a line in both lists (nothing sold but a discount) and one in neither.
PrintReceiptPayload trade_in_mixed(double total_net) {
    auto p = base("TI-77", "2024-05-04T12:00:00+10:00");
    p.invoice_type = "trade_in";
    p.customer_name = "Sam Lee";
    p.customer_phone = "0400 111 222";
    // Phone Y has a price and a positive net and is only sold; Old Phone has just a net below zero
    // and is only bought. Screen fix, with a discount of 100 and a net of -100, lands in both
    // parts. Voucher has a negative price, no discount and a positive net, and is printed in
    // neither.
    p.lines = {item("Phone Y", 900, 50, 850, "IMEI-1"), item("Old Phone", 0, 0, -1200, "IMEI-9"),
               item("Screen fix", 0, 100, -100), item("Voucher", -10, 0, 5)};
    // Set apart from the lines, whose nets add up to -445, so the same items serve for both
    // Customer pays and Shop pays.
    p.total_net = total_net;
    return p;
}

PrintReceiptPayload trade_in_bought_only() {
    auto p = base("TI-78", "2024-05-05");
    p.invoice_type = "trade_in";
    p.lines = {item("Tablet", 0, 0, -300)};
    // Stays 0 although the only net is -300, which pins the side named for a total of zero.
    p.total_net = 0;
    return p;
}

PrintReceiptPayload trade_in_sold_only() {
    auto p = base("TI-79", "2024-05-06");
    p.invoice_type = "trade_in";
    p.lines = {item("Cable", 20, 0, 20)};
    p.total_net = -15000.5;
    return p;
}

using LayoutFn = std::string (*)(const PrintReceiptPayload&, uint32_t, std::optional<std::string_view>);

// One row of the golden table. label and expected only view their text, so a row needs literals or
// constants, not a temporary string; the payload is held by value.
struct Golden {
    const char* name;
    LayoutFn layout;
    PrintReceiptPayload payload;
    uint32_t paper_width;
    std::optional<std::string_view> label;
    std::string_view expected;
};

// Each of the four layouts gets one receipt on 80 mm paper with a label and one on 58 mm without.
// They share one signature, so a row can hold the layout as a function pointer.
TEST(Layout, GoldenReceipts) {
    const Golden cases[] = {
        {"sale detailed 80 mm, label, customer and phone", build_sales_receipt_detailed, sale_with_customer(), 80,
         "CUSTOMER COPY", k_sales_detailed_80_label},
        {"sale detailed 58 mm, no discount, negative total", build_sales_receipt_detailed, sale_with_refund(), 58,
         std::nullopt, k_sales_detailed_58},
        {"sale compact 80 mm, label, customer (phone never printed)", build_sales_receipt_compact, sale_with_customer(),
         80, "SHOP COPY", k_sales_compact_80_label},
        {"sale compact 58 mm, negative total", build_sales_receipt_compact, small_sale(), 58, std::nullopt,
         k_sales_compact_58},
        {"trade-in detailed 80 mm, both partitions, shop pays", build_trade_in_receipt_detailed, trade_in_mixed(-450),
         80, "CUSTOMER COPY", k_trade_in_detailed_80_label},
        {"trade-in detailed 58 mm, bought only, total 0", build_trade_in_receipt_detailed, trade_in_bought_only(), 58,
         std::nullopt, k_trade_in_detailed_58},
        {"trade-in compact 80 mm, both partitions, customer pays", build_trade_in_receipt_compact, trade_in_mixed(250),
         80, "STORE COPY", k_trade_in_compact_80_label},
        {"trade-in compact 58 mm, sold only, shop pays", build_trade_in_receipt_compact, trade_in_sold_only(), 58,
         std::nullopt, k_trade_in_compact_58},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_escpos(c.layout(c.payload, c.paper_width, c.label)), c.expected) << c.name;
    }
}

const LayoutFn k_layouts[] = {build_sales_receipt_detailed, build_sales_receipt_compact,
                              build_trade_in_receipt_detailed, build_trade_in_receipt_compact};

// The opening is ESC @, ESC a 1, ESC E 1 and ESC ! 24, which makes 2 + 3 + 3 + 3 = 11 bytes; the
// closing is ESC d 3 and GS V 1, 6 bytes. Each layout gets each payload, even a sale in a trade-in
// layout, since this frame must not depend on the lines.
TEST(Layout, EveryReceiptOpensAndClosesTheSameWay) {
    constexpr std::string_view opening{"\x1B\x40\x1B\x61\x01\x1B\x45\x01\x1B\x21\x18", 11};
    constexpr std::string_view closing{"\x1B\x64\x03\x1D\x56\x01", 6};
    auto empty = base("INV-0", "today");
    for (auto layout : k_layouts) {
        for (const auto& payload : {empty, sale_with_customer(), trade_in_mixed(1)}) {
            auto bytes = layout(payload, 80, "X");
            EXPECT_TRUE(bytes.starts_with(opening)) << render_escpos(bytes);
            EXPECT_TRUE(bytes.ends_with(closing)) << render_escpos(bytes);
            EXPECT_EQ(bytes.find('\r'), std::string::npos);
        }
    }
}

TEST(Layout, EmptyLinesPrintTheFrameOnly) {
    auto p = base("INV-0", "today");
    p.total_net = 0;
    auto sale = render_escpos(build_sales_receipt_detailed(p, 58, std::nullopt));
    // The caption takes 6 characters and the amount 1, which leaves 32 - 7 = 25 spaces. The two
    // rules touch, as no item stands between them.
    auto frame = "<ESC E 1>ITEMS\n<ESC E 0>" + std::string(32, '-') + "\n" + std::string(32, '=') +
                 "\n<ESC E 1><ESC ! 24>TOTAL:" + std::string(25, ' ') + "0\n";
    EXPECT_NE(sale.find(frame), std::string::npos) << sale;
    auto trade = render_escpos(build_trade_in_receipt_compact(p, 58, std::nullopt));
    // Matches the end of both part headings, so neither the sold nor the bought one may appear.
    EXPECT_EQ(trade.find("CUSTOMER:"), std::string::npos) << trade;
    EXPECT_NE(trade.find("<ESC a 0>================================\n================================\n"),
              std::string::npos)
        << trade;
}

TEST(Layout, CharactersPerLineFollowThePaperWidth) {
    // 58 is the last width with 32 characters and 59 the first with 48. A width of 0 falls to the
    // narrow side, and paper wider than 80 mm gains nothing.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 32}, {58, 32}, {59, 48}, {80, 48}, {112, 48}};
    for (auto [paper, chars] : cases) {
        EXPECT_EQ(chars_per_line(paper), chars) << paper << " mm";
        auto rendered = render_escpos(build_sales_receipt_compact(small_sale(), paper, std::nullopt));
        EXPECT_NE(rendered.find("\n" + std::string(chars, '-') + "\n"), std::string::npos) << paper << " mm";
        EXPECT_EQ(rendered.find(std::string(chars + 1, '-')), std::string::npos) << paper << " mm";
    }
}

// The sign follows the amount before rounding: -0.4 is below zero and gives -0, while -0.0 is not
// and gives 0. 0.49999999999999994 is the double just below a half; adding 0.5 and cutting off the
// fraction would turn it into 1. 1e20 is beyond a 64-bit integer, so formatting by way of one
// would fail here.
TEST(Layout, MoneyRoundsHalfToEvenWithoutDecimals) {
    const std::pair<double, const char*> cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {0.4, "0"},
        {0.5, "0"},
        {1.5, "2"},
        {2.5, "2"},
        {3.5, "4"},
        {1234.5, "1234"},
        {1235.5, "1236"},
        {1234.50001, "1235"},
        {0.49999999999999994, "0"},
        {-2.5, "-2"},
        {-3.5, "-4"},
        {-2000, "-2000"},
        {-0.4, "-0"},  // still a negative amount
        {1234567.0, "1234567"},
        {1e20, "100000000000000000000"},
        {4503599627370497.0, "4503599627370497"},  // above 2^52 every double is whole
    };
    for (auto [amount, text] : cases) EXPECT_EQ(format_money(amount), text) << amount;
}

TEST(Layout, RowsArePaddedByCodePoints) {
    auto p = base("INV-1", "today");
    p.customer_name = "Zoë Ångström";  // 12 code points, 15 bytes
    auto rendered = render_escpos(build_sales_receipt_detailed(p, 80, std::nullopt));
    // Each code point counts as one column, so 48 - 9 - 12 = 27 spaces are due. Counting bytes
    // would give 24 and end the name three columns early.
    std::string row = "Customer:" + std::string(48 - 9 - 12, ' ') + "Zoë Ångström\n";
    EXPECT_NE(rendered.find("\n" + row), std::string::npos) << rendered;
    EXPECT_EQ(row.size() - 1, 48u + 3u) << "the row is longer in bytes than the line";
}

TEST(Layout, ALongRowGetsNoSeparatingSpace) {
    auto p = base(std::string(40, '9'), "today");  // "Invoice:" + 40 = the whole line
    auto rendered = render_escpos(build_sales_receipt_detailed(p, 80, std::nullopt));
    EXPECT_NE(rendered.find("\nInvoice:" + std::string(40, '9') + "\n"), std::string::npos) << rendered;
    p.created_at = std::string(60, 'x');  // longer than a line: printed whole, never cut
    // The room left is 32 - 5 - 60, which is below zero, so the padding must stop at none.
    rendered = render_escpos(build_sales_receipt_detailed(p, 58, std::nullopt));
    EXPECT_NE(rendered.find("\nDate:" + std::string(60, 'x') + "\n"), std::string::npos) << rendered;
}

// B has a discount of -10, so its net of 60 is above its price of 50, and still nothing about a
// discount may appear. In the compact layout that includes the Net row, which comes only along
// with a discount.
TEST(Layout, DiscountsOnlyWhenAboveZero) {
    auto p = base("INV-1", "today");
    p.lines = {item("A", 100, 0, 100), item("B", 50, -10, 60)};
    p.total_net = 160;
    for (uint32_t paper : {58u, 80u}) {
        auto detailed = render_escpos(build_sales_receipt_detailed(p, paper, std::nullopt));
        EXPECT_EQ(detailed.find("Discount"), std::string::npos) << detailed;
        EXPECT_EQ(detailed.find("Subtotal"), std::string::npos) << detailed;
        auto compact = render_escpos(build_sales_receipt_compact(p, paper, std::nullopt));
        EXPECT_EQ(compact.find("Disc"), std::string::npos) << compact;
        EXPECT_EQ(compact.find("Net:"), std::string::npos) << compact;
    }
    p.lines[1].discount = 0.3;  // above zero, rounds to nothing
    auto detailed = render_escpos(build_sales_receipt_detailed(p, 80, std::nullopt));
    // The layout compares the exact 0.3 with zero, not the rounded 0, so the row appears and puts
    // its minus sign before a 0. Caption and indent take 12 characters and -0 takes 2, leaving 34
    // spaces.
    EXPECT_NE(detailed.find("   Discount:" + std::string(48 - 12 - 2, ' ') + "-0\n"), std::string::npos) << detailed;
    EXPECT_NE(detailed.find("Total Discount:"), std::string::npos) << detailed;
}

TEST(Layout, CreatedAtIsPrintedAsSent) {
    // A time with an offset, free text and nothing at all: the text is not parsed or converted,
    // and an empty one still takes up its line.
    for (const char* created : {"2024-05-01T10:15:00.123+02:00", "1 May 2024, 10:15", ""}) {
        auto p = base("INV-1", created);
        auto compact = build_sales_receipt_compact(p, 80, std::nullopt);
        EXPECT_NE(compact.find("\nINV-1\n" + std::string(created) + "\n"), std::string::npos) << created;
    }
}

// A name holding ESC p (the drawer kick) and other controls must print as spaces in
// every text taken from the request, with the padding counting each as one space.
TEST(Layout, ControlCharactersInRequestTextsBecomeSpaces) {
    // The length of 18 is given because the text holds a zero byte. Besides ESC p there are GS V,
    // which cuts the paper, DEL and line ends; the bytes C3 BA are one letter in UTF-8 and must
    // stay.
    const std::string hostile{
        "A\x1Bp\x00\x19\xC3\xBA|\x1D"
        "V\x01|\x10\x7F|\n\r\t",
        18};
    const std::string mended = "A p  \xC3\xBA| V |  |   ";
    ASSERT_EQ(mend_control_characters(hostile), mended);

    // Puts one text into each of the header fields and into the name and key of each line, so a
    // field that misses the mending shows up. A text field added to the payload has to be added
    // here too.
    auto fill = [](const std::string& text) {
        auto p = trade_in_mixed(-1);
        p.invoice_number = p.shop_name = p.staff_name = p.created_at = text;
        p.customer_name = p.customer_phone = text;
        for (auto& line : p.lines) {
            line.name = text;
            line.unique_key = text;
        }
        return p;
    };
    auto dirty = fill(hostile);
    auto clean = fill(mended);
    for (auto layout : k_layouts) {
        for (uint32_t paper : {58u, 80u}) {
            auto bytes = layout(dirty, paper, hostile);
            // The label is passed apart from the payload and must be mended as well. Comparing
            // whole receipts also covers the padding, which a search for single bytes would miss.
            EXPECT_EQ(bytes, layout(clean, paper, mended)) << render_escpos(bytes);
            EXPECT_EQ(bytes.find("\x1Bp"), std::string::npos);
        }
    }
    EXPECT_EQ(build_copy(dirty, 80, 0), build_copy(clean, 80, 0));
}

}  // namespace
}  // namespace korvel::printer
