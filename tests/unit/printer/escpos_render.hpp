// Renders ESC/POS bytes in a readable form for golden tests: each LF ends a line of
// the rendering, known commands appear as tokens such as <ESC a 1>, <ESC t 19> or <GS V 1>, any
// other control byte as <0x1B>, and text as it stands.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace korvel::printer::testing {

inline std::string render_escpos(std::string_view bytes) {
    std::string out;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    auto args = [&](size_t from, size_t count) {
        std::string text;
        for (size_t k = 0; k < count; ++k) text += " " + std::to_string(byte(from + k));
        return text;
    };
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = byte(i);
        size_t left = bytes.size() - i;
        if (c == 0x0A) {
            out += '\n';
            ++i;
        } else if (c == 0x1B && left >= 2 && bytes[i + 1] == '@') {
            out += "<ESC @>";
            i += 2;
        } else if (c == 0x1B && left >= 3 && std::string_view("aE!dt").find(bytes[i + 1]) != std::string_view::npos) {
            out += std::string("<ESC ") + bytes[i + 1] + args(i + 2, 1) + ">";
            i += 3;
        } else if (c == 0x1B && left >= 5 && bytes[i + 1] == 'p') {
            out += "<ESC p" + args(i + 2, 3) + ">";
            i += 5;
        } else if (c == 0x1D && left >= 3 && bytes[i + 1] == 'V') {
            out += "<GS V" + args(i + 2, 1) + ">";
            i += 3;
        } else if (c < 0x20 || c == 0x7F) {
            char token[8];
            std::snprintf(token, sizeof token, "<0x%02X>", c);
            out += token;
            ++i;
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

}  // namespace korvel::printer::testing
