// ESC ! sets every print-mode bit at once, bold's (0x08) among them: a printer reading
// the bytes in order must find bold's bit in every ESC ! exactly while ESC E 1 holds.
#include "printer/code_page.hpp"
#include "printer/layout.hpp"
#include "printer/test_receipt.hpp"

#include "escpos_render.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::printer {
namespace {

using testing::render_escpos;

// Replays a built receipt as a printer would and compares the bold bit in each ESC ! with the bold
// state held at that point. discounted_trade makes the payload, mode_commands reduces the bytes to
// ModeCommand records, and expect_bold_carried checks those records. One test sweeps encodings,
// paper widths, invoice types, styles and labels, while the other pins exact bytes at the opening
// and around the total.
struct ModeCommand {
    size_t offset;
    bool bold;            // ESC E as it stood
    unsigned char value;  // the ESC ! argument
};

// The ESC ! commands of a stream with the bold state a printer holds at each. Only
// the builder's own commands (ESC @, ESC t/a/E/!/d n, GS V n) carry arguments.
std::vector<ModeCommand> mode_commands(std::string_view bytes) {
    std::vector<ModeCommand> found;
    bool bold = false;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != '\x1B' && bytes[i] != '\x1D') continue;
        char op = bytes[i + 1];
        // ESC @ has no argument byte, so it advances by two bytes where the other commands take
        // three, and it resets bold.
        if (bytes[i] == '\x1B' && op == '@') {
            bold = false;
            i += 1;
            continue;
        }
        if (i + 2 >= bytes.size()) break;
        auto arg = static_cast<unsigned char>(bytes[i + 2]);
        if (bytes[i] == '\x1B' && op == 'E') bold = (arg & 1) != 0;
        // Recorded before the argument is skipped, so offset points at the ESC byte and bold is
        // the state left by the earlier commands.
        if (bytes[i] == '\x1B' && op == '!') found.push_back({i, bold, arg});
        // Steps over the argument, so that an argument equal to 0x1B or 0x1D is not read as the
        // start of another command.
        i += 2;
    }
    return found;
}

PrintReceiptPayload discounted_trade(std::string invoice_type, std::optional<std::string> style) {
    PrintReceiptPayload p;
    p.invoice_number = "INV-9";
    p.shop_name = "Korvel Phones";
    p.staff_name = "Dana";
    p.created_at = "2024-05-01";
    p.customer_name = "Sam";
    p.invoice_type = std::move(invoice_type);
    p.thermal_style = std::move(style);
    // The amounts agree: 900 - 50 = 850 for the phone, and 850 - 300 = 550 is the total. The
    // negative net is the traded-in item.
    p.lines = {{"Phone", "SN1", 900, 50, 850}, {"Old phone", std::nullopt, 0, 0, -300}};
    p.total_net = 550;
    return p;
}

void expect_bold_carried(std::string_view bytes, const std::string& what) {
    auto commands = mode_commands(bytes);
    // Without this a stream holding no ESC ! would pass, since the loop below would have nothing
    // to compare.
    ASSERT_FALSE(commands.empty()) << what;
    for (const auto& c : commands) {
        // Checks both directions: 0x18 contains 0x08 and needs bold on, while 0x00 needs bold off.
        EXPECT_EQ((c.value & 0x08) != 0, c.bold)
            << what << ": ESC ! " << int(c.value) << " at byte " << c.offset << "\n"
            << render_escpos(bytes);
    }
}

TEST(BoldMode, EveryModeCommandCarriesBoldExactlyWhileBoldIsOn) {
    const TextEncoding encodings[] = {{}, text_encoding("cp858", std::nullopt)};
    for (auto encoding : encodings) {
        for (uint32_t paper : {58u, 80u}) {
            for (const auto& [type, style] : {std::pair{"sale", "detailed"},
                                              {"sale", "compact"},
                                              {"trade_in", "detailed"},
                                              {"trade_in", "compact"}}) {
                auto p = discounted_trade(type, std::string(style));
                for (auto label : {std::optional<std::string_view>{}, std::optional<std::string_view>{"COPY"}}) {
                    expect_bold_carried(build_receipt(choose_layout(p), p, paper, label, encoding),
                                        std::string(type) + " " + style + " " + std::to_string(paper) + " mm");
                }
            }
            TestReceiptInfo info{"1.0", "192.168.1.10:3977", "192.168.1.50:9100", "today"};
            expect_bold_carried(build_test_receipt(info, paper, encoding), "test print");
            // The chart is built for a code page, so the default encoding, whose page is null,
            // skips it.
            if (encoding.page) expect_bold_carried(build_code_page_chart(encoding, paper), "code page chart");
        }
    }
}

TEST(BoldMode, OpeningAndTotalsBytes) {
    auto p = discounted_trade("sale", "detailed");
    auto bytes = build_receipt(Layout::sales_detailed, p, 80, std::nullopt, {});
    // The length 45 is given because the expected bytes end in the zero of ESC E 0, where a plain
    // literal would be cut short.
    EXPECT_TRUE(
        bytes.starts_with(std::string_view("\x1B\x40\x1B\x61\x01\x1B\x45\x01\x1B\x21\x18Korvel Phones\n"
                                           "\x1B\x21\x08SALES INVOICE\n\x1B\x45\x00",
                                           45)))
        << render_escpos(bytes);
    auto total = bytes.find("TOTAL:");
    ASSERT_NE(total, std::string::npos);
    // Both commands, three bytes each, stand directly before the label: bold goes on first, then
    // ESC ! 0x18 repeats its bit.
    EXPECT_EQ(bytes.substr(total - 6, 6), std::string_view("\x1B\x45\x01\x1B\x21\x18", 6));
    auto end_of_row = bytes.find('\n', total);
    // After the row, ESC ! 0x08 still carries bold because ESC E 0 comes after it; the reverse
    // order would leave the bit set with bold off.
    EXPECT_EQ(bytes.substr(end_of_row + 1, 6), std::string_view("\x1B\x21\x08\x1B\x45\x00", 6));
}

}  // namespace
}  // namespace korvel::printer
