/*
 * Finds glyphs by binary search and page tables by comparing names in turn.
 */
#include "preview/font.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::preview::font {

const Glyph* find_glyph(char32_t c, bool bold) {
    const char32_t* end = k_code_points + k_glyph_count;
    const char32_t* found = std::lower_bound(k_code_points, end, c);
    if (found == end || *found != c) return nullptr;
    // The index found among the code points serves both faces, so k_regular and k_bold must keep
    // that same order.
    return &(bold ? k_bold : k_regular)[found - k_code_points];
}

const PageTable* find_page_table(const char* name) {
    for (size_t i = 0; i < k_page_table_count; ++i) {
        if (std::strcmp(k_page_tables[i].name, name) == 0) return &k_page_tables[i];
    }
    return nullptr;
}

}  // namespace korvel::preview::font
