#include "preview/font.hpp"
#include "preview/render.hpp"
#include "printer/code_page.hpp"

#include "picture.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <string>

namespace korvel::preview {
namespace {

using namespace std::string_literals;
using testing::contains_rows;
using testing::dot_count;
using testing::draw;
using testing::ink;
using Box = testing::Box;

TEST(PreviewText, EmphasisFromEscEAndFromTheBitOfEscBang) {
    auto plain = draw("\033@Ag\n");
    auto bold = draw("\033@\033E\001Ag\n");
    auto bang_bold = draw("\033@\033!\010Ag\n");
    EXPECT_NE(plain.image.dots, bold.image.dots);
    EXPECT_GT(dot_count(bold.image), dot_count(plain.image));
    EXPECT_EQ(bold.image.dots, bang_bold.image.dots);
    // ESC ! sets every mode bit at once: without 0x08 it ends emphasis, as a printer does.
    auto cancelled = draw("\033@\033E\x01\033!\020Ag\n");
    auto tall_plain = draw("\033@\033!\020Ag\n");
    EXPECT_EQ(cancelled.image.dots, tall_plain.image.dots);
    auto tall_bold = draw("\033@\033!\030Ag\n");
    EXPECT_NE(tall_bold.image.dots, tall_plain.image.dots);
    // ESC E turns emphasis off again.
    EXPECT_EQ(draw("\033@\033E\x01\033E\000Ag\n"s).image.dots, plain.image.dots);
}

TEST(PreviewText, AlignmentPlacesTheLine) {
    struct Case {
        uint32_t width;
        std::string align;
        uint32_t cell_x;  // where the two-column text starts
    };
    for (const auto& c : {Case{576, "\x00"s, 0}, Case{576, "\x01"s, 276}, Case{576, "1", 276}, Case{576, "\x02"s, 552},
                          Case{384, "\x01"s, 180}, Case{384, "\x02"s, 360}}) {
        auto left = draw("\033@XY\n", c.width);
        auto placed = draw("\033@\033a" + c.align + "XY\n", c.width);
        ASSERT_EQ(left.image.height, placed.image.height);
        const auto box = ink(left.image), moved = ink(placed.image);
        EXPECT_EQ(moved.left, box.left + c.cell_x) << c.width << " align " << int(c.align[0]);
        EXPECT_EQ(moved.width(), box.width());
        EXPECT_EQ(moved.top, box.top);
    }
    // Centred: as much paper on each side of the text's cells.
    auto centred = draw("\033@\033a\001ABCD\n");
    EXPECT_GE(ink(centred.image).left, 264u);
    EXPECT_LE(ink(centred.image).right, 264u + 48);
    // ESC a after text on the line waits for the next line.
    auto late = draw("\033@X\033a\001Y\nZ\n");
    EXPECT_LT(ink(late.image).left, 12u);
}

TEST(PreviewText, DoubleHeightAndWidthDoubleTheDots) {
    auto plain = draw("\033@H\n");
    auto tall = draw("\033@\033!\x10H\n");
    auto wide = draw("\033@\033!\x20H\n");
    auto both = draw("\033@\035!\x11H\n");
    const auto p = ink(plain.image);
    EXPECT_EQ(ink(tall.image).height(), 2 * p.height());
    EXPECT_EQ(ink(tall.image).width(), p.width());
    EXPECT_EQ(ink(wide.image).width(), 2 * p.width());
    EXPECT_EQ(ink(wide.image).height(), p.height());
    EXPECT_EQ(ink(both.image).height(), 2 * p.height());
    EXPECT_EQ(ink(both.image).width(), 2 * p.width());
    EXPECT_EQ(dot_count(both.image), 4 * dot_count(plain.image));
    // A line of 24-dot characters advances 30 dots; a double-height one 48.
    EXPECT_EQ(plain.image.height, 30u);
    EXPECT_EQ(tall.image.height, 48u);
    // Mixed heights on one line stand on the line's bottom: the small H in rows 24-47.
    auto mixed = draw("\033@H\033!\x10H\n");
    EXPECT_EQ(mixed.image.height, 48u);
    EXPECT_EQ(ink(mixed.image).bottom, 24 + ink(plain.image).bottom);
    EXPECT_EQ(ink(mixed.image).top, ink(tall.image).top);
}

TEST(PreviewRaster, AKnownPatternComesOutDotForDot) {
    // 2 bytes (16 dots) by 3 rows: a checkerboard, a full row, a single dot at the right.
    const std::string data = "\xAA\125\xFF\377\x00\x01"s;
    auto r = draw("\033@\035v0\x00\x02\x00\x03\x00"s + data);
    ASSERT_EQ(r.image.height, 3u);
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 576; ++x) {
            bool expected = false;
            if (x < 16) expected = static_cast<unsigned char>(data[y * 2 + x / 8]) & (0x80 >> (x % 8));
            ASSERT_EQ(r.image.black(x, y), expected) << x << "," << y;
        }
    }
    EXPECT_TRUE(r.notes.empty());
    // Quadruple (m = 3) doubles both ways; centred, the image sits in the middle.
    auto big = draw("\033@\033a\x01\035v0\x03\x01\x00\x01\x00\xFF"s);
    EXPECT_EQ(big.image.height, 2u);
    EXPECT_EQ(ink(big.image).left, (576u - 16) / 2);
    EXPECT_EQ(ink(big.image).width(), 16u);
    // Fewer data bytes than declared: what came is drawn, and it is reported.
    auto cut = draw("\033@\035v0\x00\x01\x00\x04\x00\xFF\xFF"s);
    EXPECT_EQ(ink(cut.image).height(), 2u);
    EXPECT_EQ(cut.notes.size(), 1u);
}

TEST(PreviewText, EscTSwitchesTheTable) {
    // 0x80 is Ç in CP437 (table 0), А in CP866 (17), € in CP1252 (16), Ђ in CP1251 (46).
    struct Case {
        std::string select;
        std::string same_as_utf8;
    };
    for (const auto& c : {Case{"", "Ç"}, Case{"\033t\x00"s, "Ç"}, Case{"\033t\x11", "А"}, Case{"\033t\x10", "€"},
                          Case{"\033t\x2e", "Ђ"}}) {
        auto in_table = draw("\033@" + c.select + "\x80\n", 576, false);
        auto expected = draw("\033@" + c.same_as_utf8 + "\n", 576, true);
        EXPECT_EQ(in_table.image.dots, expected.image.dots) << c.same_as_utf8;
        EXPECT_GT(dot_count(in_table.image), 0u);
    }
    // A printer set to UTF-8 reads the two bytes of Ü as one column; in a table they are two.
    EXPECT_EQ(ink(draw("\033@\xC3\x9C\n", 576, true).image).right < 12, true);
    EXPECT_GE(ink(draw("\033@\xC3\x9C\n", 576, false).image).right, 12u);
    // A number the printer has no table for keeps the current table and is reported.
    auto unknown = draw("\033@\033t\x11\033t\xC8\x80\n"s, 576, false);
    EXPECT_EQ(unknown.image.dots, draw("\033@А\n").image.dots);
    EXPECT_EQ(unknown.notes.size(), 1u);
    // The setting's own number for its page, as the printer settings give it.
    auto options = printer_options(80, printer::text_encoding("CP866", 99));
    EXPECT_EQ(render("\033@\033t\x63\x80\n"s, options).image.dots, draw("\033@А\n").image.dots);
}

TEST(PreviewText, ALineOneColumnTooLongWraps) {
    for (uint32_t width : {384u, 576u}) {
        const size_t columns = width / 12;
        auto full = draw("\033@" + std::string(columns, 'x') + "\n", width);
        EXPECT_EQ(full.wrapped_lines, 0);
        EXPECT_EQ(full.image.height, 30u);
        EXPECT_EQ(ink(full.image).right, width - 12 + ink(draw("\033@x\n", width).image).right);
        auto over = draw("\033@" + std::string(columns, 'x') + "y\n", width);
        EXPECT_EQ(over.wrapped_lines, 1);
        EXPECT_EQ(over.image.height, 60u);
        // The last character starts the next line at the left, mid-word.
        auto second = ink(draw("\033@y\n", width).image);
        Box rest{};
        rest.right = 0;
        for (uint32_t y = 30; y < 60; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (over.image.black(x, y)) rest.right = std::max(rest.right, x);
        EXPECT_EQ(rest.right, second.right);
        // Double width: half as many columns.
        EXPECT_EQ(draw("\033@\033!\x20" + std::string(columns / 2 + 1, 'x') + "\n", width).wrapped_lines, 1);
    }
}

TEST(PreviewCommands, FeedsCutDrawerAndStatusRequests) {
    EXPECT_EQ(draw("\033@\n\n").image.height, 60u);
    EXPECT_EQ(draw("\033@\033d\x03").image.height, 90u);
    EXPECT_EQ(draw("\033@A\033d\x03").image.height, 120u);  // prints the line, then feeds three
    auto cut = draw("\033@\035V\x01");
    EXPECT_GT(cut.image.height, 0u);
    EXPECT_GE(dot_count(cut.image), 576u / 2);                          // a dashed line across
    EXPECT_EQ(draw("\033@\035V\x42\x00"s).image.dots, cut.image.dots);  // feed 0 then cut
    auto drawer = draw("\033@\033p\x00\x19\xFA"s);
    EXPECT_GT(dot_count(drawer.image), 0u);
    EXPECT_GT(ink(drawer.image).left, 576u / 2);  // a small mark at the right
    EXPECT_TRUE(drawer.notes.empty());
    // Status requests print nothing and are not reported: the printer only answers them.
    auto status = draw("\033@\x10\x04\x01\x10\x04\x04\035r\001A\n"s);
    EXPECT_EQ(status.image.dots, draw("\033@A\n").image.dots);
    EXPECT_TRUE(status.notes.empty());
}

TEST(PreviewCommands, UnknownCommandsAreSkippedByTheirLengthAndReported) {
    auto plain = draw("\033@A\n");
    struct Case {
        std::string bytes;
        size_t notes;
    };
    for (const auto& c : {
             Case{"\035B\x01", 1},                    // reverse printing: one argument
             Case{"\033G\x01", 1},                    // double strike
             Case{"\035(k\x03\x00\x31\x43\x05"s, 1},  // QR size: pL pH and three bytes
             Case{"\035k\004123\x00"s, 1},            // barcode to its NUL
             Case{"\033\x07", 1},                     // no such command: ESC and its letter
             Case{"\x07", 1},                         // a stray control byte
             Case{"\033!\x01", 1},                    // font B, drawn as font A
         }) {
        auto r = draw("\033@" + c.bytes + "A\n");
        EXPECT_EQ(r.image.dots, plain.image.dots) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(r.notes.size(), c.notes) << ::testing::PrintToString(c.bytes);
        if (!r.notes.empty()) {
            EXPECT_TRUE(r.notes[0].starts_with("byte 2: ")) << r.notes[0];
        }
    }
    // A command cut short by the end of the bytes ends the stream and says so.
    auto cut = draw("A\n\033E");
    EXPECT_EQ(cut.notes.size(), 1u);
}

TEST(PreviewText, MalformedUtf8DrawsTheReplacementGlyph) {
    auto bad = draw("\033@\xFF\n", 576, true);
    auto replacement = draw("\033@\xEF\xBF\xBD\n", 576, true);
    EXPECT_EQ(bad.image.dots, replacement.image.dots);
    EXPECT_GT(dot_count(bad.image), 0u);
    // A truncated sequence at the end is one replacement, not a read past the bytes.
    EXPECT_EQ(draw("\033@\xE2\x82", 576, true).image.height, 30u);
}

TEST(PreviewLimits, APictureTallerThanTheBoundStops) {
    RenderOptions options;
    options.max_rows = 300;
    auto r = render(std::string(9, '\n'), options);
    EXPECT_FALSE(r.too_tall);
    r = render(std::string(11, '\n'), options);
    EXPECT_TRUE(r.too_tall);
    EXPECT_LE(r.image.height, 300u);
    // The default bound: 20,000 rows.
    auto p = picture(std::string(700, '\n'), {});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->too_tall);
    EXPECT_TRUE(p->png.empty());
}

TEST(PreviewFont, EveryOfferedPageHasATableAndItsLettersHaveGlyphs) {
    for (const auto& page : printer::code_pages()) {
        std::string name(page.name);
        const auto* table = font::find_page_table(name.c_str());
        ASSERT_NE(table, nullptr) << page.name;
        for (int i = 0; i < 128; ++i) {
            const char32_t c = table->upper[i];
            if (c == 0xFFFD || c < 0xA0) continue;  // undefined bytes and C1 controls
            // ISO-8859-7's two late additions, the drachma sign and the ypogegrammeni, are not
            // in the face: they print as the replacement mark.
            if (c == 0x20AF || c == 0x37A) continue;
            EXPECT_NE(font::find_glyph(c, false), nullptr)
                << page.name << " byte " << 0x80 + i << " U+" << std::hex << static_cast<uint32_t>(c);
        }
    }
    for (char32_t c : {U'A', U'ß', U'Ω', U'λ', U'Ж', U'я', U'€', U'Ł'}) {
        EXPECT_NE(font::find_glyph(c, false), nullptr);
        EXPECT_NE(font::find_glyph(c, true), nullptr);
    }
}

struct PngRead {
    png_image image{};
    std::vector<uint8_t> grey;
};

TEST(PreviewPng, OneBitGreyAt203DpiThatReadsBackDotForDot) {
    auto r = draw("\033@\033a\x01\033!\x18Korvel\n\033a\000abc\n\035V\x01");
    auto png = encode_png(r.image);
    ASSERT_TRUE(png);
    PngRead read;
    read.image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&read.image, png->data(), png->size()));
    EXPECT_EQ(read.image.width, r.image.width);
    EXPECT_EQ(read.image.height, r.image.height);
    read.image.format = PNG_FORMAT_GRAY;
    read.grey.resize(PNG_IMAGE_SIZE(read.image));
    ASSERT_TRUE(png_image_finish_read(&read.image, nullptr, read.grey.data(), 0, nullptr));
    for (size_t i = 0; i < r.image.dots.size(); ++i) {
        ASSERT_EQ(read.grey[i], r.image.dots[i] ? 0 : 255) << i;
    }
    // IHDR: bit depth 1, colour type 0 (grey); pHYs: 7992 dots per metre both ways.
    EXPECT_EQ(static_cast<unsigned char>((*png)[24]), 1);
    EXPECT_EQ(static_cast<unsigned char>((*png)[25]), 0);
    auto phys = png->find("pHYs");
    ASSERT_NE(phys, std::string::npos);
    EXPECT_EQ(png->substr(phys + 4, 9), "\x00\x00\x1f\x38\x00\x00\x1f\x38\x01"s);
}

}  // namespace
}  // namespace korvel::preview
