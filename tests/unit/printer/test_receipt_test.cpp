/*
 * Compares the printed test page with expected output, as readable text through render_escpos and
 * as raw bytes where a code page is involved. The first case pins the whole page, so any change of
 * wording, padding or control codes fails it. The others check where the character chart goes and
 * that the ruler matches the line width.
 */
#include "printer/test_receipt.hpp"

#include "escpos_render.hpp"

#include <gtest/gtest.h>

namespace korvel::printer {
namespace {

using testing::render_escpos;

TEST(TestReceipt, NamesTheProgramTheServerAndThePaperWithARuler) {
    TestReceiptInfo info{"0.1.0", "192.168.1.10:3977", "192.168.1.50:9100", "2026-12-16 05:40 UTC"};
    // Each row fills the 32 columns of 58 mm paper: "Print server:" takes 13 and its value 17,
    // which leaves two spaces.
    EXPECT_EQ(render_escpos(build_test_receipt(info, 58)),
              "<ESC @><ESC a 1><ESC E 1><ESC ! 24>Korvel POS Desktop\n"
              "<ESC ! 8>TEST PRINT\n"
              "<ESC E 0>\n"
              "<ESC a 0>================================\n"
              "Version:                   0.1.0\n"
              "Print server:  192.168.1.10:3977\n"
              "Printer:       192.168.1.50:9100\n"
              "Paper width:   58 mm, 32 columns\n"
              "Date:       2026-12-16 05:40 UTC\n"
              "================================\n"
              "         1         2         3  \n"
              "12345678901234567890123456789012\n"
              "================================\n"
              "\n"
              "<ESC a 1>The printer works.\n"
              "<ESC d 3><GS V 1>");
}

TEST(TestReceipt, InACodePageTheChartFollowsTheText) {
    TestReceiptInfo info{"0.1.0", "192.168.1.10:3977", "192.168.1.50:9100", "2026-12-16 05:40 UTC"};
    auto encoding = text_encoding("CP852", 7);
    auto bytes = build_test_receipt(info, 80, encoding);
    EXPECT_TRUE(bytes.starts_with("\x1B@\x1Bt\x07")) << render_escpos(bytes);
    auto text_end = bytes.find("The printer works.\n");
    auto chart = bytes.find(
        "\n\x1B"
        "E\x01"
        "CP852, ESC t 7\n\x1B"
        "E\x00\x1B"
        "a\x00    0 1 2");
    ASSERT_NE(text_end, std::string::npos);
    ASSERT_NE(chart, std::string::npos) << render_escpos(bytes);
    EXPECT_LT(text_end, chart);
    std::string grid_row = "F0 ";
    // Each cell is a space and the bare byte, unconverted, so that the paper shows what the
    // printer's own page holds there.
    for (int c = 0xF0; c <= 0xFF; ++c) grid_row += {' ', static_cast<char>(c)};
    EXPECT_NE(bytes.find("\n" + grid_row + "\n", chart), std::string::npos);
    EXPECT_TRUE(
        bytes.ends_with("printer's own ESC t number.\n\x1B"
                        "d\x03\x1DV\x01"));
    // UTF-8 has no page to select, so the 7 must have no effect on the bytes.
    EXPECT_EQ(build_test_receipt(info, 80, text_encoding("utf-8", 7)), build_test_receipt(info, 80))
        << "no chart in utf-8";
}

TEST(TestReceipt, TheRulerSpansTheLine) {
    for (uint32_t columns : {32u, 48u}) {
        auto [tens, units] = column_ruler(columns);
        EXPECT_EQ(tens.size(), columns);
        EXPECT_EQ(units.size(), columns);
        // The units row ends in the last digit of the width: 2 for 32 columns, 8 for 48.
        EXPECT_EQ(units.back(), static_cast<char>('0' + columns % 10));
    }
    EXPECT_EQ(column_ruler(48).first, "         1         2         3         4        ");
}

}  // namespace
}  // namespace korvel::printer
