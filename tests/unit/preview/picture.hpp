// Helpers of the preview tests: pictures of hand-made byte streams and questions about
// their dots.
#pragma once

#include "preview/render.hpp"

#include <string>
#include <string_view>

namespace korvel::preview::testing {

inline constexpr std::string_view k_init = "\033@";

inline Rendering draw(std::string_view bytes, uint32_t width = 576, bool utf8 = true) {
    RenderOptions options = printer_options(width < 576 ? 58 : 80, {});
    options.width_dots = width;
    options.utf8 = utf8;
    return render(bytes, options);
}

struct Box {
    uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;  // right and bottom inclusive
    bool empty() const { return left == UINT32_MAX; }
    uint32_t height() const { return empty() ? 0 : bottom - top + 1; }
    uint32_t width() const { return empty() ? 0 : right - left + 1; }
};

// The smallest box holding every printed dot.
inline Box ink(const Image& image) {
    Box box;
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            if (!image.black(x, y)) continue;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y);
        }
    }
    return box;
}

inline size_t dot_count(const Image& image) {
    size_t n = 0;
    for (auto d : image.dots) n += d != 0;
    return n;
}

// Whether the rows [from, from + rows) of `part` appear somewhere in `whole`, dot for dot
// (both as wide).
inline bool contains_rows(const Image& whole, const Image& part, uint32_t from, uint32_t rows) {
    if (whole.width != part.width || from + rows > part.height || rows > whole.height) return false;
    const size_t w = whole.width;
    for (uint32_t y = 0; y + rows <= whole.height; ++y) {
        bool same = true;
        for (uint32_t r = 0; r < rows && same; ++r) {
            same = std::equal(part.dots.begin() + (from + r) * w, part.dots.begin() + (from + r + 1) * w,
                              whole.dots.begin() + (y + r) * w);
        }
        if (same) return true;
    }
    return false;
}

}  // namespace korvel::preview::testing
