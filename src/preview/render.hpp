// Draws ESC/POS bytes as a thermal printer prints them, into a picture of the paper at
// 203 dpi: text in a 12 x 24 dot cell (Font A) from the embedded Terminus face, one column
// per byte in a code page or per character in UTF-8, lines wrapped mid-word at the last
// column, the print modes of ESC ! / ESC E / GS !, raster images (GS v 0), feeds, the cut
// (a dashed line) and the drawer kick (a small mark). Commands that print nothing here are
// skipped by their documented length and named in the notes. It reads bytes only and
// knows nothing of receipts. Pure functions; safe on any thread.
#pragma once

#include "printer/code_page.hpp"
#include "runtime/expected.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::preview {

inline constexpr uint32_t k_dots_per_inch = 203;
// A picture taller than this (about 2.5 m of paper) is not drawn.
inline constexpr uint32_t k_max_rows = 20000;

// The printable width in dots: 384 below 59 mm (58 mm paper), 576 from there on.
uint32_t paper_dots(uint32_t paper_width_mm);

struct RenderOptions {
    uint32_t width_dots = 576;
    // A printer set to UTF-8 decodes text as UTF-8 until an ESC t selects a table;
    // otherwise it starts in table 0.
    bool utf8 = false;
    // The pages ESC t n selects, by number; the first entry of a number wins.
    std::vector<std::pair<uint8_t, std::string_view>> tables;
    uint32_t max_rows = k_max_rows;
};

// A printer as the settings describe it: the paper's width (or, with the receipt settings'
// characters per line, that many 12-dot columns), UTF-8 or the page, and ESC t numbered as in
// Epson's tables except the setting's own number for its page.
RenderOptions printer_options(uint32_t paper_width_mm, printer::TextEncoding encoding,
                              std::optional<uint32_t> columns = std::nullopt);

// 1 is a printed (black) dot; rows top to bottom, `width` dots each.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> dots;

    bool black(uint32_t x, uint32_t y) const { return dots[static_cast<size_t>(y) * width + x] != 0; }
};

struct Rendering {
    Image image;
    // What was skipped or could not be drawn, each with the offset of its byte.
    std::vector<std::string> notes;
    // Lines the printer broke because they ran past the last column.
    int wrapped_lines = 0;
    // The picture would pass max_rows: drawing stopped there.
    bool too_tall = false;
};

Rendering render(std::string_view bytes, const RenderOptions& options);

// A 1-bit greyscale PNG of the picture, black on white, marked 203 dpi.
[[nodiscard]] Result<std::string> encode_png(const Image& image);

inline constexpr std::string_view k_too_tall = "Receipt image too tall: more than 20000 rows of dots";

// The bytes drawn and written as a PNG, for the print server and the command line. A
// picture past max_rows has no PNG: `too_tall` says so.
struct Picture {
    std::string png;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<std::string> notes;
    bool too_tall = false;
};

[[nodiscard]] Result<Picture> picture(std::string_view bytes, const RenderOptions& options);

}  // namespace korvel::preview
