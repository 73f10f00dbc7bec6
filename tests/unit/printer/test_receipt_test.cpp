#include "printer/test_receipt.hpp"

#include "escpos_render.hpp"

#include <gtest/gtest.h>

namespace korvel::printer {
namespace {

using testing::render_escpos;

TEST(TestReceipt, NamesTheProgramTheServerAndThePaperWithARuler) {
    TestReceiptInfo info{"0.1.0", "192.168.1.10:3977", "192.168.1.50:9100", "2026-12-16 05:40 UTC"};
    EXPECT_EQ(render_escpos(build_test_receipt(info, 58)),
              "<ESC @><ESC a 1><ESC E 1><ESC ! 16>Korvel POS Desktop\n"
              "<ESC ! 0>TEST PRINT\n"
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

TEST(TestReceipt, TheRulerSpansTheLine) {
    for (uint32_t columns : {32u, 48u}) {
        auto [tens, units] = column_ruler(columns);
        EXPECT_EQ(tens.size(), columns);
        EXPECT_EQ(units.size(), columns);
        EXPECT_EQ(units.back(), static_cast<char>('0' + columns % 10));
    }
    EXPECT_EQ(column_ruler(48).first, "         1         2         3         4        ");
}

}  // namespace
}  // namespace korvel::printer
