// The preview's embedded font: Terminus 12 x 24, regular and bold, for every character
// the face has (Latin, Greek, Cyrillic, box drawing...), and the code pages' upper
// halves as Unicode. Generated at build time (tools/embed_font.py); read-only data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::preview::font {

inline constexpr int k_cell_width = 12;
inline constexpr int k_cell_height = 24;

// One row of dots per entry, the leftmost dot in bit 11.
struct Glyph {
    uint16_t rows[k_cell_height];
};

// The bytes 0x80-0xFF of a page as Unicode (U+FFFD where the page has no character).
struct PageTable {
    const char* name;
    char16_t upper[128];
};

extern const size_t k_glyph_count;
extern const char32_t k_code_points[];  // ascending
extern const Glyph k_regular[];
extern const Glyph k_bold[];

extern const PageTable k_page_tables[];
extern const size_t k_page_table_count;

// The glyph of a character in one face, or null when the font lacks it.
const Glyph* find_glyph(char32_t c, bool bold);

// The table of a page by its stored name, or null.
const PageTable* find_page_table(const char* name);

}  // namespace korvel::preview::font
