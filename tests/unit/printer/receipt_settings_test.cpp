// The receipt settings in the bytes: money formats, the line width, wrapping, header and
// footer, the logo's raster, and the defaults giving the receipts of before.
#include "printer/escpos.hpp"
#include "printer/layout.hpp"
#include "printer/logo.hpp"
#include "printer/receipt_settings.hpp"

#include "escpos_render.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace korvel::printer {
namespace {

using testing::render_escpos;

// The defaults leave out grouping and currency, so a case spells out only what it varies. The
// braced return fills MoneyFormat by position, so the order of values there has to follow that
// type.
MoneyFormat money(int decimals, char mark = '.', Thousands thousands = Thousands::none, std::string currency = "",
                  CurrencyPosition position = CurrencyPosition::before) {
    return {decimals, mark, thousands, std::move(currency), position};
}

// Grouping has to come after rounding: 999.9999 at three decimals carries to 1000.000 and only
// then gains its comma. The minus stands outside a leading currency, as in -€5.00, and no space is
// added around the currency, so " kr" brings its own. A negative that rounds to zero keeps its
// sign, while -0.0 prints without one.
TEST(ReceiptMoney, DecimalsSeparatorsAndCurrency) {
    struct Case {
        double amount;
        MoneyFormat format;
        const char* expected;
    };
    const Case cases[] = {
        {249.95, money(2), "249.95"},
        {249.95, money(0), "250"},
        {0.5, money(2), "0.50"},
        {1234567.891, money(2, ',', Thousands::dot), "1.234.567,89"},
        {1234567.891, money(2, '.', Thousands::comma), "1,234,567.89"},
        {1234567, money(0, '.', Thousands::space), "1 234 567"},
        {1234567.5, money(1, '.', Thousands::apostrophe), "1'234'567.5"},
        {123456, money(0, '.', Thousands::comma), "123,456"},
        {999.9999, money(3, '.', Thousands::comma), "1,000.000"},
        {-5, money(2, '.', Thousands::none, "€"), "-€5.00"},
        {5, money(2, ',', Thousands::none, " kr", CurrencyPosition::after), "5,00 kr"},
        {-1234.5, money(2, ',', Thousands::dot, " kr", CurrencyPosition::after), "-1.234,50 kr"},
        // Half to even at the chosen decimals, on the decimal the request wrote.
        {0.125, money(2), "0.12"},
        {0.135, money(2), "0.14"},
        {1.005, money(2), "1.00"},
        {1.015, money(2), "1.02"},
        {2.5, money(0), "2"},
        {0.0005, money(3), "0.000"},
        {0.0015, money(3), "0.002"},
        {-0.001, money(2), "-0.00"},
        {-0.0, money(2), "0.00"},
        {1e21, money(0, '.', Thousands::comma), "1,000,000,000,000,000,000,000"},
    };
    // The ties are decided on decimal digits, not on the stored double. 1.015 is held slightly
    // below 1.015, so rounding the binary value would give 1.01; taken as written it is a tie and
    // goes to the even 1.02.
    for (const auto& c : cases) {
        EXPECT_EQ(format_money(c.amount, c.format), c.expected) << c.amount << " at " << c.format.decimals;
    }
}

// The formatting of before the settings, kept here to hold the default to it.
std::string old_format_money(double amount) {
    // floor goes towards minus infinity, so rest lies between 0 and 1 for negatives too. -2.5
    // gives down = -3 and rest = 0.5; -3 is odd, so it goes up to the even -2. fmod returns -1
    // there, hence the test against zero and not against 1.
    double down = std::floor(amount);
    double rest = amount - down;
    double rounded = (rest > 0.5 || (rest == 0.5 && std::fmod(down, 2.0) != 0.0)) ? down + 1.0 : down;
    // Zero is written by hand because the sum loses the sign: -0.5 has down = -1, and -1 + 1 is
    // plain 0, yet "-0" is wanted.
    if (rounded == 0.0) return amount < 0 ? "-0" : "0";
    char buffer[400];
    // The largest double has 309 digits before the point, so 400 chars hold any finite amount with
    // its sign. to_chars writes no terminator, which is why the string is built from the end
    // pointer.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed, 0);
    return std::string(buffer, result.ptr);
}

TEST(ReceiptMoney, TheDefaultIsTheFormatOfBefore) {
    // A fixed seed repeats the same amounts on every run, so a mismatch can be reproduced.
    std::mt19937_64 random(27);
    std::uniform_real_distribution<double> wide(-1e7, 1e7);
    // Odd values divided by two give exact ties such as 2.5, which the wide range would hardly
    // ever hit; even values give whole numbers, zero among them.
    std::uniform_int_distribution<int> halves(-20001, 20001);
    for (int i = 0; i < 20000; ++i) {
        double amount = i % 2 ? wide(random) : halves(random) / 2.0;
        ASSERT_EQ(format_money(amount), old_format_money(amount)) << amount;
    }
    // Edges of the rounding: the doubles next to 0.5 on either side, where adding 0.5 and flooring
    // would turn the lower one into 1, the largest double that still has a half (just below 2^52),
    // and magnitudes far beyond or below whole units.
    for (double amount : {0.49999999999999994, 0.5000000000000001, 4503599627370495.5, 1e300, -1e300, 1e-300}) {
        EXPECT_EQ(format_money(amount), old_format_money(amount)) << amount;
    }
}

// The customer name has 38 characters and the serial number 40, so neither fits a 32-column line.
// The amounts agree, 249.95 - 0.5 = 249.45, but the net and the total are set separately, so a
// test that changes the price must set the total as well.
PrintReceiptPayload long_sale() {
    PrintReceiptPayload p;
    p.invoice_number = "INV-42";
    p.shop_name = "Ace";
    p.staff_name = "Dana";
    p.created_at = "2024-05-01";
    p.customer_name = "Maximilian Alexander Featherstonehaugh";
    p.invoice_type = "sale";
    p.thermal_style = "detailed";
    p.lines = {{"Phone X", "SN-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789", 249.95, 0.5, 249.45}};
    p.total_net = 249.45;
    return p;
}

TEST(ReceiptSettingsLayout, DecimalsReachEveryAmount) {
    ReceiptSettings settings;
    settings.money = money(2, ',', Thousands::dot, "€");
    auto p = long_sale();
    // The line's own net stays at 249.45, and the receipt is expected to print it as given instead
    // of working out 1249.95 - 0.5.
    p.lines[0].sell_price = 1249.95;
    p.total_net = 1249.45;
    auto text = render_escpos(build_receipt(Layout::sales_detailed, p, 80, std::nullopt, {}, settings));
    // Rows padded to 48 columns counted in characters (€ is one).
    auto row = [](std::string label, std::string value, size_t columns) {
        // The value's width is passed in because size() counts bytes and € takes three in UTF-8.
        // "€1.249,95" is 9 columns but 11 bytes, so the Price row gets 48 - 9 - 9 = 30 spaces.
        // Labels are measured with size() and must stay ASCII.
        return label + std::string(48 - label.size() - columns, ' ') + value + "\n";
    };
    for (const auto& line :
         {row("   Price:", "€1.249,95", 9), row("   Discount:", "-€0,50", 6), row("   Net:", "€249,45", 7),
          row("Subtotal:", "€1.249,95", 9), row("Total Discount:", "-€0,50", 6),
          "<ESC E 1><ESC ! 24>" + row("TOTAL:", "€1.249,45", 9)}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(ReceiptSettingsLayout, FortyTwoColumnsOnEightyMillimetres) {
    ReceiptSettings settings;
    // An explicit column count takes precedence over the 48 that 80 mm paper gives by default.
    settings.columns = 42;
    auto text = render_escpos(build_receipt(Layout::sales_detailed, long_sale(), 80, std::nullopt, {}, settings));
    EXPECT_NE(text.find("\n" + std::string(42, '=') + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + std::string(42, '-') + "\n"), std::string::npos) << text;
    // The newlines in the two searches above fix those rules at exactly 42 characters; this one
    // catches a longer rule elsewhere on the receipt.
    EXPECT_EQ(text.find(std::string(43, '=')), std::string::npos) << text;
    // 8 characters of label, 28 spaces and 6 of value make 42.
    EXPECT_NE(text.find("\nInvoice:" + std::string(28, ' ') + "INV-42\n"), std::string::npos) << text;
}

// Wrapping at 32 columns: the fixed closing lines, an indented serial number, a row that
// does not fit, a word longer than the line.
constexpr std::string_view k_wrapped_58 = R"golden(<ESC @><ESC a 1><ESC E 1><ESC ! 24>Ace
<ESC ! 8>SALES INVOICE
<ESC E 0>
<ESC a 0>================================
Invoice:                  INV-42
Date:                 2024-05-01
Staff:                      Dana
Customer:
Maximilian Alexander
Featherstonehaugh
================================
<ESC E 1>ITEMS
<ESC E 0>--------------------------------
<ESC E 1>1. Phone X
<ESC E 0>   S/N:
   SN-ABCDEFGHIJKLMNOPQRSTUVWXYZ
   -0123456789
   Price:                    250
   Discount:                  -0
   Net:                      249
================================
Subtotal:                    250
Total Discount:               -0
--------------------------------
<ESC E 1><ESC ! 24>TOTAL:                       249
<ESC ! 8><ESC E 0>================================

<ESC a 1>Thank you for shopping at Ace!

Keep this receipt for your
records.
<ESC d 3><GS V 1>)golden";

TEST(ReceiptSettingsLayout, WrappingAtThirtyTwoColumns) {
    ReceiptSettings settings;
    // Only wrapping is switched on, so the width still comes from the 58 mm paper and the money
    // format stays at whole units. Each amount is rounded by itself, which is why the golden text
    // shows 250, -0 and 249: the discount of 0.5 is a tie that goes to the even 0.
    settings.wrap = true;
    auto bytes = build_receipt(Layout::sales_detailed, long_sale(), 58, std::nullopt, {}, settings);
    // A label whose value does not fit stands alone, with the value wrapped below it. The serial
    // number keeps its indent of 3, which leaves 29 columns: exactly "SN-" and the alphabet, so it
    // is cut before "-0123456789".
    EXPECT_EQ(render_escpos(bytes), k_wrapped_58);
}

// An overlong word starts on a fresh line instead of filling up the current one, is cut at 24
// characters, and its remainder shares a line with the words after it. Leading spaces count
// towards the width: "  two leading spaces" takes 20, and " kept" would make it 25.
TEST(ReceiptSettingsLayout, WrapRules) {
    ReceiptSettings settings;
    settings.wrap = true;
    settings.columns = 24;
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Thank you for shopping at Korvel Phones!", "Thank you for shopping\nat Korvel Phones!\n"},
        // A space exactly past the width breaks there; the spaces at a break are dropped.
        {"abcdefghijklmnopqrstuvwx   yz", "abcdefghijklmnopqrstuvwx\nyz\n"},
        {"  two leading spaces kept on each line", "  two leading spaces\n  kept on each line\n"},
        {"short", "short\n"},
        {"a Superlongwordthatdoesnotfitatall end", "a\nSuperlongwordthatdoesnot\nfitatall end\n"},
    };
    for (const auto& c : cases) {
        EscPosBuilder b(80, {}, settings);
        b.line(c.text);
        auto bytes = std::move(b).finish();
        // Strips the frame around the text: the three bytes of ESC ! 24 in front and six behind,
        // ESC d 3 and GS V 1. A change to the opening or closing commands has to be matched in
        // these offsets.
        auto start = bytes.find("\x1B!\x18") + 3;
        EXPECT_EQ(bytes.substr(start, bytes.size() - start - 6), c.expected) << c.text;
    }
}

TEST(ReceiptSettingsLayout, HeaderAndFooterLines) {
    ReceiptSettings settings;
    settings.header = {"12 Main St", "VAT 123"};
    settings.footer = {"Returns within 30 days", "www.ace.example"};
    auto compact = long_sale();
    compact.thermal_style.reset();
    // Header lines belong directly under the shop name, in normal weight and before the copy mark.
    // The empty ESC E 1, ESC E 0 pair is part of the expected bytes too.
    auto text = render_escpos(build_receipt(Layout::sales_compact, compact, 58, "COPY", {}, settings));
    EXPECT_TRUE(
        text.starts_with("<ESC @><ESC a 1><ESC E 1><ESC ! 24>Ace\n<ESC ! 8><ESC E 0>12 Main St\nVAT 123\n"
                         "<ESC E 1><ESC E 0><ESC E 1>** COPY **\n"))
        << text;
    // The footer follows the closing words but must precede the feed and cut, or it would come out
    // on the next receipt's paper.
    EXPECT_TRUE(text.ends_with("Thank you!\nReturns within 30 days\nwww.ace.example\n<ESC d 3><GS V 1>")) << text;
    // In the detailed layout the header sits between the shop name and the title, so bold goes off
    // for it and on again for the title.
    auto detailed =
        render_escpos(build_receipt(Layout::trade_in_detailed, long_sale(), 80, std::nullopt, {}, settings));
    EXPECT_TRUE(detailed.starts_with(
        "<ESC @><ESC a 1><ESC E 1><ESC ! 24>Ace\n<ESC ! 8><ESC E 0>12 Main St\nVAT 123\n<ESC E 1>TRADE-IN INVOICE\n"))
        << detailed;
    EXPECT_TRUE(detailed.ends_with("records.\nReturns within 30 days\nwww.ace.example\n<ESC d 3><GS V 1>")) << detailed;
}

TEST(ReceiptSettingsLayout, SettingTextsGoThroughTheCodePage) {
    ReceiptSettings settings;
    // A raw ESC followed by @ would reset the printer in the middle of a receipt. The control byte
    // has to become a space, which together with the typed one leaves two spaces before the @.
    settings.header = {"Café \x1B@ Straße"};
    settings.money = money(2, ',', Thousands::none, "€");
    auto encoding = text_encoding("CP858", std::nullopt);
    // The bytes looked for below exist only in CP858, so there is no point in going on without the
    // page.
    ASSERT_NE(encoding.page, nullptr);
    auto bytes = build_receipt(Layout::sales_compact, long_sale(), 80, std::nullopt, encoding, settings);
    // é is 0x82 and ß 0xE1 in CP858, ESC a space; € is 0xD5.
    EXPECT_NE(bytes.find("Caf\x82  @ Stra\xE1"
                         "e\n"),
              std::string::npos)
        << render_escpos(bytes);
    // The literal is split because a hex escape swallows every hex digit after it: "\xD5249" would
    // be read as one number. The same goes for the e after \xE1 above.
    EXPECT_NE(bytes.find("\xD5"
                         "249,45\n"),
              std::string::npos)
        << render_escpos(bytes);
}

TEST(ReceiptSettingsLayout, DefaultsPrintTheBytesOfBefore) {
    auto p = long_sale();
    for (auto layout :
         {Layout::sales_detailed, Layout::sales_compact, Layout::trade_in_detailed, Layout::trade_in_compact}) {
        for (uint32_t paper : {58u, 80u}) {
            // Both sides come from build_receipt, so this ties leaving out the settings to passing
            // a default ReceiptSettings, for each layout at both widths.
            EXPECT_EQ(build_receipt(layout, p, paper, "X", {}, ReceiptSettings{}),
                      build_receipt(layout, p, paper, "X", {}));
        }
    }
}

// A grey ramp with known dots for both conversions.
GreyImage ramp() {
    GreyImage image{8, 2, {}};
    // Rows are stored one after the other, and the second mirrors the first. 127 and 128 sit on
    // either side of the threshold.
    image.pixels = {0, 32, 64, 96, 127, 128, 200, 255, 255, 200, 128, 127, 96, 64, 32, 0};
    return image;
}

TEST(ReceiptLogo, ThresholdAndDiffusionOfAKnownImage) {
    auto threshold = make_raster(ramp(), 576, Dither::threshold);
    EXPECT_EQ(threshold.width_bytes, 1u);
    EXPECT_EQ(threshold.height, 2u);
    // A set bit is a black dot and the highest bit is the leftmost. Values up to 127 print black:
    // five from the left in the first row (11111000), five from the right in the second
    // (00011111).
    EXPECT_EQ(threshold.dots, std::string("\xF8\x1F", 2));
    // Floyd-Steinberg worked by hand: 78 and 73 print black in the first row once the
    // errors before them are added, 119 and the darkest four in the second.
    auto diffused = make_raster(ramp(), 576, Dither::diffusion);
    // The fourth dot shows the difference from the threshold: 96 plus 7/16 of the 78 before it
    // makes 130, which prints white.
    EXPECT_EQ(diffused.dots, std::string("\xE8\x2F", 2));
    // Half grey everywhere diffuses to a mix, never all one colour.
    GreyImage grey{16, 16, std::vector<uint8_t>(256, 128)};
    auto mixed = make_raster(grey, 576, Dither::diffusion);
    int black = 0;
    // popcount accepts unsigned types only, hence the unsigned char. Rows of 16 dots fill two
    // bytes, so no padding bits enter the count. An even mix would be 128 of 256, and the bounds
    // allow 32 either way.
    for (unsigned char byte : mixed.dots) black += std::popcount(byte);
    EXPECT_GT(black, 96);
    EXPECT_LT(black, 160);
}

std::string png_of(int width, int height, int channels, const std::vector<uint8_t>& pixels) {
    std::string out;
    // A lambda without captures converts to the C callback the library expects, so the string
    // travels through the context pointer. The last argument is the length of a row in bytes.
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
        },
        &out, width, height, channels, pixels.data(), width * channels);
    return out;
}

TEST(ReceiptLogo, DecodesScalesAndBandsTheRaster) {
    // 1152 × 400 black and white stripes scale to 576 × 200.
    std::vector<uint8_t> pixels(1152 * 400);
    // Stripes of 16 pixels become 8 dots at half size, exactly one raster byte each: 0xFF for
    // black, then 0x00 for white.
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 1152; ++x) pixels[y * 1152 + x] = (x / 16) % 2 ? 255 : 0;
    }
    auto logo = make_logo(png_of(1152, 400, 1, pixels), 576, Dither::threshold);
    ASSERT_TRUE(logo) << logo.error();
    EXPECT_EQ(logo->width_bytes, 72u);
    EXPECT_EQ(logo->height, 200u);
    EXPECT_EQ(static_cast<unsigned char>(logo->dots[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(logo->dots[1]), 0x00);

    ReceiptSettings settings;
    settings.logo = std::make_shared<const LogoRaster>(*logo);
    auto bytes = build_receipt(Layout::sales_compact, long_sale(), 80, std::nullopt, {}, settings);
    // Centred, right after ESC @, then the opening of every receipt.
    const std::string band1 = std::string("\x1B@\x1B\x61\x01\x1Dv0\x00\x48\x00\x80\x00", 13);
    ASSERT_TRUE(bytes.starts_with(band1));
    // Each GS v 0 header is 8 bytes and ends with the width in bytes and the height in dots, low
    // byte first. The 200 rows go out as 128 (0x80) and 72 (0x48), at 72 bytes a row. The lengths
    // given to std::string keep the zero bytes, which would otherwise end the literals.
    size_t second = 13 + 72 * 128;
    EXPECT_EQ(bytes.substr(second, 8), std::string("\x1Dv0\x00\x48\x00\x48\x00", 8));
    size_t after = second + 8 + 72 * 72;
    EXPECT_EQ(bytes.substr(after, 10), std::string("\x1B\x45\x01\x1B!\x18"
                                                   "Ace\n",
                                                   10));
    size_t bands = 0;
    for (size_t at = bytes.find("\x1Dv0"); at != std::string::npos; at = bytes.find("\x1Dv0", at + 1)) ++bands;
    EXPECT_EQ(bands, 2u);
    // A code page's ESC t comes before the logo.
    auto encoding = text_encoding("CP437", std::nullopt);
    // With no number given, CP437 is selected as ESC t 0. It has to follow ESC @, since a reset
    // would undo the choice.
    auto in_page = build_receipt(Layout::sales_compact, long_sale(), 80, std::nullopt, encoding, settings);
    EXPECT_TRUE(in_page.starts_with(std::string("\x1B@\x1Bt\x00\x1B\x61\x01\x1Dv0\x00", 11)));
}

TEST(ReceiptLogo, NeverScaledUpAndTransparentIsWhite) {
    // 10 × 3, left half transparent black, right half opaque black.
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 3; ++y) {
        // Grey and alpha pairs. The grey is 0 throughout, so only the alpha can turn the left half
        // white.
        for (int x = 0; x < 10; ++x) pixels.insert(pixels.end(), {0, static_cast<uint8_t>(x < 5 ? 0 : 255)});
    }
    auto logo = make_logo(png_of(10, 3, 2, pixels), 384, Dither::threshold);
    ASSERT_TRUE(logo) << logo.error();
    EXPECT_EQ(logo->width_bytes, 2u);
    EXPECT_EQ(logo->height, 3u);
    // Ten dots round up to two bytes: five white, five black, then six padding bits that stay 0
    // and print nothing (00000111 11000000).
    EXPECT_EQ(logo->dots.substr(0, 2), std::string("\x07\xC0", 2));

    EXPECT_EQ(make_logo("GIF89a not a logo", 384, Dither::threshold).error(), "the file is not a PNG or JPEG image");
}

TEST(ReceiptLogo, JpegDecodes) {
    std::vector<uint8_t> pixels(64 * 32 * 3, 0);
    std::string jpeg;
    // The JPEG writer hands over its output in pieces, so the callback has to append and not
    // assign.
    stbi_write_jpg_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
        },
        &jpeg, 64, 32, 3, pixels.data(), 90);
    auto logo = make_logo(jpeg, 32, Dither::diffusion);
    ASSERT_TRUE(logo) << logo.error();
    EXPECT_EQ(logo->width_bytes, 4u);
    EXPECT_EQ(logo->height, 16u);
    // Halved to 32 × 16, the image takes 4 bytes a row, 64 in all. Solid black leaves no error to
    // diffuse, so every bit is set.
    EXPECT_EQ(logo->dots, std::string(64, '\xFF'));
}

TEST(ReceiptSettingsChange, OptionsAndRefusals) {
    ReceiptSettingsChange change;
    EXPECT_TRUE(set_option(change, "decimals", "2"));
    EXPECT_TRUE(set_option(change, "decimal-mark", ","));
    EXPECT_TRUE(set_option(change, "thousands", "space"));
    EXPECT_TRUE(set_option(change, "currency", " kr"));
    EXPECT_TRUE(set_option(change, "currency-position", "after"));
    EXPECT_TRUE(set_option(change, "columns", "42"));
    EXPECT_TRUE(set_option(change, "wrap", "on"));
    // A tab becomes a space, so the stored line is "A B".
    EXPECT_TRUE(set_option(change, "header", "A\tB"));
    auto settings = apply(ReceiptSettings{}, change);
    ASSERT_TRUE(settings);
    EXPECT_EQ(format_money(-1234.5, settings->money), "-1 234,50 kr");
    EXPECT_EQ(settings->columns, 42u);
    EXPECT_TRUE(settings->wrap);
    EXPECT_EQ(settings->header, std::vector<std::string>{"A B"});

    ReceiptSettingsChange clear;
    // An empty value empties the list; it does not add a blank line.
    EXPECT_TRUE(set_option(clear, "header", ""));
    EXPECT_TRUE(apply(*settings, clear)->header.empty());

    const std::pair<const char*, const char*> refused[] = {
        {"decimals", "4"},   {"decimals", "-1"},         {"decimal-mark", ";"}, {"thousands", "tab"},
        {"columns", "23"},   {"columns", "65"},          {"wrap", "yes"},       {"currency-position", "left"},
        {"logo-width", "7"}, {"logo-dither", "ordered"},
    };
    for (auto [name, value] : refused) {
        // Each pair gets a fresh change, so a refusal cannot be the result of an earlier option.
        ReceiptSettingsChange bad;
        EXPECT_FALSE(set_option(bad, name, value)) << name << " " << value;
    }
    ReceiptSettingsChange many;
    // Repeating the option adds a line each time instead of replacing the last one, up to five.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(set_option(many, "footer", "line"));
    EXPECT_EQ(set_option(many, "footer", "sixth").error(), "footer takes at most 5 lines");

    ReceiptSettingsChange same;
    EXPECT_TRUE(set_option(same, "thousands", "comma"));
    EXPECT_TRUE(set_option(same, "decimal-mark", ","));
    // Each option is valid by itself and may come in either order, so the clash shows only in
    // apply, once both are known.
    EXPECT_EQ(apply(ReceiptSettings{}, same).error(), "the thousands separator cannot be the decimal mark");
}

}  // namespace
}  // namespace korvel::printer
