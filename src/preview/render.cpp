/*
 * Draws the bytes sent to a receipt printer as a black-and-white picture. Printer walks the input
 * once: step() looks at the byte at m_pos and either adds a character to the pending line or hands
 * over to the handler of its command group. Text waits in m_line until a line feed, a full line or
 * a command that needs an empty line prints it at m_y, and advance() reserves rows before anything
 * is drawn on them. Skipped commands can leave notes with their byte offset. picture() then
 * encodes the finished image as a PNG.
 */
#include "preview/render.hpp"

#include "preview/font.hpp"

#include <algorithm>
#include <cstdio>

namespace korvel::preview {
namespace {

constexpr unsigned char k_ht = 0x09, k_lf = 0x0A, k_cr = 0x0D, k_dle = 0x10, k_esc = 0x1B, k_fs = 0x1C, k_gs = 0x1D;
constexpr uint32_t k_default_line_spacing = 30;  // 24-dot characters and 6 dots between lines
constexpr size_t k_note_limit = 50;

enum class Align { left, centre, right };

struct Modes {
    bool bold = false;
    int underline = 0;  // dots thick
    // ESC ! sets the scales to 1 or 2 and GS ! to 1 through 8; whichever came last holds.
    int width_scale = 1;
    int height_scale = 1;
    Align align = Align::left;
};

// A buffered character keeps the modes in force when it arrived, so a later mode change cannot
// alter text still waiting in the line.
struct Character {
    char32_t c;
    bool bold;
    int underline;
    int width_scale;
    int height_scale;
};

std::string hex_byte(unsigned char b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

class Printer {
public:
    Printer(std::string_view bytes, const RenderOptions& options) : m_in(bytes), m_options(options) {
        // At least one dot wide, so the picture is never empty even when the options give a width
        // of 0.
        m_out.image.width = std::max<uint32_t>(options.width_dots, 1);
        reset();
    }

    Rendering run() && {
        while (m_pos < m_in.size() && !m_out.too_tall) step();
        if (!m_line.empty() && !m_out.too_tall) print_line();
        m_out.image.height = std::max<uint32_t>(m_y, 1);
        // row() grows the buffer by doubling and only where something is drawn, so this trims it,
        // or extends it with white, to exactly width times height.
        m_out.image.dots.resize(static_cast<size_t>(m_out.image.width) * m_out.image.height, 0);
        if (m_dropped_notes > 0) m_out.notes.push_back(std::to_string(m_dropped_notes) + " more not listed");
        return std::move(m_out);
    }

private:
    // Bytes left from the current position.
    size_t left() const { return m_in.size() - m_pos; }
    // There is no bounds check here: callers compare left() with the command's length first.
    unsigned char at(size_t offset) const { return static_cast<unsigned char>(m_in[m_pos + offset]); }

    void note(size_t offset, std::string text) {
        if (m_out.notes.size() >= k_note_limit) {
            // Past the limit notes are only counted, and run() adds one closing entry with that
            // count, so a stream of junk cannot grow the list without end.
            ++m_dropped_notes;
            return;
        }
        m_out.notes.push_back("byte " + std::to_string(offset) + ": " + std::move(text));
    }

    // A command of `length` bytes in all that is skipped; a truncated one ends the stream.
    void skip(size_t length, std::string_view name, bool quiet = false) {
        // A truncated command is noted even when quiet is set; moving m_pos to the end makes run()
        // stop.
        if (length > left()) {
            note(m_pos, std::string(name) + " cut short by the end of the bytes");
            m_pos = m_in.size();
            return;
        }
        if (!quiet) note(m_pos, std::string(name) + " skipped (not drawn)");
        m_pos += length;
    }

    // Runs at construction and for ESC @. Text still waiting in the line is dropped, not printed,
    // while the rows already drawn and m_y stay.
    void reset() {
        m_modes = {};
        m_line.clear();
        m_line_width = 0;
        m_line_spacing = k_default_line_spacing;
        m_utf8 = m_options.utf8;
        m_table = find_table(0);
    }

    // The first entry with the number wins, even if the font has no table of that name and the
    // answer is therefore null.
    const font::PageTable* find_table(uint8_t number) const {
        for (const auto& [n, name] : m_options.tables) {
            if (n != number) continue;
            std::string page(name);
            return font::find_page_table(page.c_str());
        }
        // A printer's table 0 is CP437 whatever else it is told.
        return number == 0 ? font::find_page_table("CP437") : nullptr;
    }

    // Every branch has to move m_pos forward, or run() would loop on the same byte.
    void step() {
        const unsigned char b = at(0);
        if (b == k_esc) return escape();
        if (b == k_gs) return group_separator();
        if (b == k_dle) return data_link_escape();
        if (b == k_fs) return file_separator();
        if (b == k_lf) {
            ++m_pos;
            return line_feed();
        }
        if (b == k_cr) {
            ++m_pos;  // carriage return: a printer without auto line feed prints nothing for it
            return;
        }
        if (b == k_ht) {
            ++m_pos;
            return tab();
        }
        if (b < 0x20 || b == 0x7F) {
            note(m_pos, "control byte " + hex_byte(b) + " skipped");
            ++m_pos;
            return;
        }
        text();
    }

    void text() {
        const unsigned char b = at(0);
        if (b < 0x80) {
            ++m_pos;
            return put(b);
        }
        if (!m_utf8) {
            ++m_pos;
            // The table covers only the upper half, hence the offset: byte 0x95 reads upper[0x15].
            return put(m_table ? m_table->upper[b - 0x80] : 0xFFFD);
        }
        put(decode_utf8());
    }

    char32_t decode_utf8() {
        const unsigned char lead = at(0);
        int length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
        // A stray continuation byte, or a sequence running past the end, uses up a single byte, so
        // decoding resumes at the next one.
        if (length == 0 || static_cast<size_t>(length) > left()) {
            ++m_pos;
            return 0xFFFD;
        }
        // Keeps the lead byte's payload bits; each continuation byte then adds six. E2 82 AC gives
        // 0x2, then 0x82, then 0x20AC.
        char32_t c = lead & (0x7F >> length);
        for (int i = 1; i < length; ++i) {
            const unsigned char next = at(i);
            // The byte that broke the sequence is not consumed, so it can still start a character
            // or a command of its own.
            if ((next & 0xC0) != 0x80) {
                m_pos += i;
                return 0xFFFD;
            }
            c = (c << 6) | (next & 0x3F);
        }
        m_pos += length;
        // A longer form than the value needs is refused, such as E0 80 80 for 0. Two-byte cases
        // cannot reach this point, because leads C0 and C1 were turned away above.
        const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
        if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
        return c;
    }

    // Adds a character to the line; one that does not fit prints the line first, as a
    // printer's buffer does when full (mid-word).
    void put(char32_t c) {
        const uint32_t width = static_cast<uint32_t>(font::k_cell_width * m_modes.width_scale);
        // On 576-dot paper 48 normal characters fill the line and the 49th prints it. The check
        // for an empty line lets a character wider than the paper through, to be clipped by
        // draw(), instead of printing empty lines.
        if (m_line_width + width > m_out.image.width && !m_line.empty()) {
            ++m_out.wrapped_lines;
            print_line();
        }
        // The first character fixes the alignment of the whole line.
        if (m_line.empty()) m_line_align = m_modes.align;
        m_line.push_back({c, m_modes.bold, m_modes.underline, m_modes.width_scale, m_modes.height_scale});
        m_line_width += width;
    }

    void tab() {
        // Tab stops every 8 columns of the current character width.
        const uint32_t cell = static_cast<uint32_t>(font::k_cell_width * m_modes.width_scale);
        // With 12-dot cells and 60 dots used, the column is 5 and the next stop 8, so three spaces
        // follow. A stop beyond the right edge acts as a line feed instead.
        const uint32_t column = m_line_width / cell;
        const uint32_t next = (column / 8 + 1) * 8;
        if (next * cell > m_out.image.width) return line_feed();
        while (m_line_width / cell < next) put(U' ');
    }

    void line_feed() {
        if (m_line.empty()) {
            advance(m_line_spacing);
        } else {
            print_line();
        }
    }

    // Moves the paper on; false once the picture would be too tall.
    bool advance(uint32_t rows) {
        // On failure m_y stays put and too_tall ends the loop in run(). Callers that draw must
        // check the result first.
        if (m_y + rows > m_options.max_rows) {
            m_out.too_tall = true;
            return false;
        }
        m_y += rows;
        return true;
    }

    // The pointer holds only until the next call, which may reallocate the buffer. New rows start
    // out white.
    uint8_t* row(uint32_t y) {
        auto& dots = m_out.image.dots;
        const size_t needed = static_cast<size_t>(y + 1) * m_out.image.width;
        if (dots.size() < needed) dots.resize(std::max(needed, dots.size() * 2), 0);
        return dots.data() + static_cast<size_t>(y) * m_out.image.width;
    }

    uint32_t start_x(uint32_t width) const {
        // Besides placing wide content at the left edge, this keeps the unsigned subtractions
        // below from wrapping around.
        if (width >= m_out.image.width) return 0;
        switch (m_line_align) {
            case Align::left: return 0;
            case Align::centre: return (m_out.image.width - width) / 2;
            case Align::right: return m_out.image.width - width;
        }
        return 0;
    }

    void print_line() {
        int tallest = 0;
        for (const auto& ch : m_line) tallest = std::max(tallest, font::k_cell_height * ch.height_scale);
        // A line takes at least the line spacing, but tall characters push it further: normal text
        // at spacing 30 uses 30 rows, double height uses 48.
        const uint32_t height = std::max<uint32_t>(static_cast<uint32_t>(tallest), m_line_spacing);
        const uint32_t top = m_y;
        if (advance(height)) {
            uint32_t x = start_x(m_line_width);
            for (const auto& ch : m_line) {
                // Characters of mixed height share a bottom edge: beside a 48-row character, a
                // 24-row one starts 24 rows lower.
                draw(ch, x, top + static_cast<uint32_t>(tallest - font::k_cell_height * ch.height_scale));
                x += static_cast<uint32_t>(font::k_cell_width * ch.width_scale);
            }
        }
        m_line.clear();
        m_line_width = 0;
    }

    void draw(const Character& ch, uint32_t x, uint32_t top) {
        const font::Glyph* glyph = font::find_glyph(ch.c, ch.bold);
        // If the replacement character is missing as well, the cell stays blank, though an
        // underline is still drawn.
        if (!glyph) glyph = font::find_glyph(0xFFFD, ch.bold);
        const uint32_t width = m_out.image.width;
        for (int gy = 0; gy < font::k_cell_height; ++gy) {
            uint16_t bits = glyph ? glyph->rows[gy] : 0;
            // The underline replaces the glyph's lowest rows with all 12 dots set. It is applied
            // before scaling, so it thickens with the character's height.
            if (ch.underline && gy >= font::k_cell_height - ch.underline) bits = 0xFFF;
            if (!bits) continue;
            for (int sy = 0; sy < ch.height_scale; ++sy) {
                uint8_t* line = row(top + static_cast<uint32_t>(gy * ch.height_scale + sy));
                for (int gx = 0; gx < font::k_cell_width; ++gx) {
                    if (!(bits & (1u << (font::k_cell_width - 1 - gx)))) continue;
                    for (int sx = 0; sx < ch.width_scale; ++sx) {
                        const uint32_t px = x + static_cast<uint32_t>(gx * ch.width_scale + sx);
                        // Clips at the right edge; without this a dot would land at the start of
                        // the next row or beyond the buffer.
                        if (px < width) line[px] = 1;
                    }
                }
            }
        }
    }

    void flush_line() {
        if (!m_line.empty()) print_line();
    }

    void escape() {
        // Asking for one byte more than is left makes skip() take its truncated path, which notes
        // the loss and ends the stream.
        if (left() < 2) return skip(left() + 1, "ESC");
        const unsigned char c = at(1);
        const size_t start = m_pos;
        switch (c) {
            case '@': m_pos += 2; return reset();
            case 'a': {
                if (left() < 3) return skip(3, "ESC a");
                const unsigned char n = at(2);
                m_pos += 3;
                // Alignment takes effect at the start of a line only.
                if (!m_line.empty()) return;
                if (n == 0 || n == '0') m_modes.align = Align::left;
                else if (n == 1 || n == '1') m_modes.align = Align::centre;
                else if (n == 2 || n == '2') m_modes.align = Align::right;
                else note(start, "ESC a " + std::to_string(n) + ": no such alignment");
                return;
            }
            case 'E':
                if (left() < 3) return skip(3, "ESC E");
                m_modes.bold = at(2) & 1;
                m_pos += 3;
                return;
            case '!': {
                if (left() < 3) return skip(3, "ESC !");
                const unsigned char n = at(2);
                m_pos += 3;
                // Every bit at once, emphasis included: this is how a printer reads the byte.
                m_modes.bold = n & 0x08;
                // The scales are independent: n = 0x30 doubles both, turning a 12 by 24 cell into
                // 24 by 48.
                m_modes.height_scale = n & 0x10 ? 2 : 1;
                m_modes.width_scale = n & 0x20 ? 2 : 1;
                m_modes.underline = n & 0x80 ? 1 : 0;
                if (n & 0x01) note(start, "ESC ! font B drawn as font A");
                return;
            }
            case '-': {
                if (left() < 3) return skip(3, "ESC -");
                const unsigned char n = at(2);
                m_modes.underline = n == 1 || n == '1' ? 1 : n == 2 || n == '2' ? 2 : 0;
                m_pos += 3;
                return;
            }
            case 't': {
                if (left() < 3) return skip(3, "ESC t");
                const unsigned char n = at(2);
                m_pos += 3;
                // Choosing a known table also leaves UTF-8 mode, so later bytes from 0x80 up go
                // through the table until ESC @ restores the option's setting.
                if (const auto* table = find_table(n)) {
                    m_table = table;
                    m_utf8 = false;
                } else {
                    note(start, "ESC t " + std::to_string(n) + ": table not known, text stays in the current one");
                }
                return;
            }
            case 'd':
                if (left() < 3) return skip(3, "ESC d");
                flush_line();
                // The feed comes after the pending line's own height: n = 3 at spacing 30 adds 90
                // rows.
                advance(m_line_spacing * at(2));
                m_pos += 3;
                return;
            case 'J':
                if (left() < 3) return skip(3, "ESC J");
                flush_line();
                advance(at(2));
                m_pos += 3;
                return;
            case '2':
                m_line_spacing = k_default_line_spacing;
                m_pos += 2;
                return;
            case '3':
                if (left() < 3) return skip(3, "ESC 3");
                // With n = 0 printed lines still take their tallest character's height, but an
                // empty line feed moves nothing.
                m_line_spacing = at(2);
                m_pos += 3;
                return;
            case 'p':
                if (left() < 5) return skip(5, "ESC p");
                m_pos += 5;
                return drawer_mark();
            case 'G':
            case 'M':
            case 'R':
            case 'V':
            case '{':
            case ' ':
            case 'U':
            case '=':
            case '%':
            case 'r':
            case 'c':
            case 'L':
            case 'S':
            case 'T':
                // Lengths include ESC and the letter: ESC c has two parameter bytes, ESC L and ESC
                // S none, the others here one. A wrong length would print parameters as text or
                // swallow real text.
                return skip(c == 'c' ? 4 : c == 'L' || c == 'S' ? 2 : 3, "ESC " + std::string(1, static_cast<char>(c)));
            case '$':
            case '\\': return skip(4, "ESC " + std::string(1, static_cast<char>(c)));
            case '*': {
                if (left() < 5) return skip(left(), "ESC *");
                const size_t columns = at(3) + 256u * at(4);
                const unsigned char m = at(2);
                // Modes 32 and 33 carry three bytes per column, the others one: 200 columns in
                // mode 33 make 5 + 600 = 605 bytes to skip.
                return skip(5 + columns * (m == 32 || m == 33 ? 3 : 1), "ESC * bit image");
            }
            default:
                // The length is not known, so only the two command bytes go; any parameters are
                // then read as ordinary input.
                note(m_pos, "unknown command ESC " + hex_byte(c) + " skipped");
                m_pos += 2;
                return;
        }
    }

    void group_separator() {
        if (left() < 2) return skip(left() + 1, "GS");
        const unsigned char c = at(1);
        switch (c) {
            case 'V': {
                if (left() < 3) return skip(3, "GS V");
                const unsigned char m = at(2);
                uint32_t feed = 0;
                // These two forms carry a fourth byte, the rows to feed before the cut; the other
                // accepted values are three bytes long and feed nothing.
                if (m == 65 || m == 66) {
                    if (left() < 4) return skip(4, "GS V");
                    feed = at(3);
                    m_pos += 4;
                } else if (m == 0 || m == 1 || m == 48 || m == 49) {
                    m_pos += 3;
                } else {
                    note(m_pos, "GS V " + std::to_string(m) + ": no such cut");
                    m_pos += 3;
                    return;
                }
                flush_line();
                advance(feed);
                return cut_line();
            }
            case 'v': {
                if (left() < 8 || at(2) != '0') return skip(std::min<size_t>(left(), 3), "GS v");
                return raster();
            }
            case '!': {
                if (left() < 3) return skip(3, "GS !");
                const unsigned char n = at(2);
                // Each three-bit field holds the scale less one: n = 0x21 gives triple width and
                // double height.
                m_modes.width_scale = ((n >> 4) & 7) + 1;
                m_modes.height_scale = (n & 7) + 1;
                m_pos += 3;
                return;
            }
            case 'r':
            case 'a':
                // Status requests: the printer answers them and prints nothing.
                return skip(3, "GS status", true);
            case 'B':
            case 'H':
            case 'h':
            case 'w':
            case 'f':
            case 'b':
            case 'I':
            case 'E': return skip(3, "GS " + std::string(1, static_cast<char>(c)));
            case 'L':
            case 'W':
            case 'P':
            case '$':
            case '\\': return skip(4, "GS " + std::string(1, static_cast<char>(c)));
            case '(': {
                if (left() < 5) return skip(left(), "GS (");
                // The two bytes after the function letter count what follows them, low byte first:
                // 3 and 0 make 8 bytes in all.
                return skip(5 + at(3) + 256u * at(4), "GS ( " + std::string(1, static_cast<char>(at(2))));
            }
            case 'k': return barcode();
            default:
                note(m_pos, "unknown command GS " + hex_byte(c) + " skipped");
                m_pos += 2;
                return;
        }
    }

    void data_link_escape() {
        // DLE EOT n and DLE ENQ n ask for status; the printer answers and prints nothing.
        if (left() >= 3 && (at(1) == 0x04 || at(1) == 0x05)) return skip(3, "DLE", true);
        if (left() >= 5 && at(1) == 0x14) return skip(5, "DLE DC4");
        note(m_pos, "control byte 0x10 skipped");
        ++m_pos;
    }

    void file_separator() {
        if (left() >= 2 && (at(1) == '.' || at(1) == '&')) return skip(2, "FS " + std::string(1, at(1)));
        if (left() >= 4 && at(1) == 'p') return skip(4, "FS p");
        if (left() >= 3 && (at(1) == '!' || at(1) == 'C' || at(1) == 'W'))
            return skip(3, "FS " + std::string(1, at(1)));
        // Only the FS byte is dropped here, so the byte after it is read on its own.
        note(m_pos, "unknown command FS skipped");
        ++m_pos;
    }

    void barcode() {
        if (left() < 3) return skip(left(), "GS k");
        const unsigned char m = at(2);
        // These forms end their data with a zero byte, which is skipped too; without one,
        // everything left belongs to the barcode. Higher values give a count in the fourth byte
        // instead, so a count of 10 means 14 bytes.
        if (m <= 6) {
            size_t end = 3;
            while (end < left() && at(end) != 0) ++end;
            return skip(std::min(end + 1, left()), "GS k barcode");
        }
        if (left() < 4) return skip(left(), "GS k");
        return skip(4 + at(3), "GS k barcode");
    }

    // GS v 0 m xL xH yL yH, then the rows: xL + 256 xH bytes each, the leftmost dot in bit 7.
    void raster() {
        const unsigned char m = at(3);
        const size_t row_bytes = at(4) + 256u * at(5);
        const size_t rows = at(6) + 256u * at(7);
        const size_t start = m_pos;
        const size_t wanted = row_bytes * rows;
        // The subtraction cannot wrap, because group_separator() calls this only with the full
        // 8-byte header present.
        const size_t present = std::min(wanted, left() - 8);
        const std::string_view data = m_in.substr(m_pos + 8, present);
        m_pos += 8 + present;
        if (present < wanted) note(start, "GS v 0 image cut short by the end of the bytes");
        flush_line();
        const uint32_t sx = (m & 1) ? 2 : 1;
        const uint32_t sy = (m & 2) ? 2 : 1;
        const uint32_t width = static_cast<uint32_t>(row_bytes * 8) * sx;
        if (width > m_out.image.width) note(start, "GS v 0 image wider than the paper: cut at its edge");
        // start_x() reads the line's alignment, not the current mode. Setting it is harmless to
        // text because flush_line() has just emptied the line.
        m_line_align = m_modes.align;
        const uint32_t x0 = start_x(width);
        const uint32_t top = m_y;
        // Reserves the height the header announces, even when data is missing; the absent rows
        // stay white.
        if (!advance(static_cast<uint32_t>(rows) * sy)) return;
        for (size_t r = 0; r < rows; ++r) {
            for (uint32_t dy = 0; dy < sy; ++dy) {
                uint8_t* line = row(top + static_cast<uint32_t>(r) * sy + dy);
                for (size_t bx = 0; bx < row_bytes; ++bx) {
                    const size_t index = r * row_bytes + bx;
                    if (index >= data.size()) break;
                    const auto byte = static_cast<unsigned char>(data[index]);
                    if (!byte) continue;
                    for (int bit = 0; bit < 8; ++bit) {
                        if (!(byte & (0x80 >> bit))) continue;
                        for (uint32_t dx = 0; dx < sx; ++dx) {
                            // Each source dot becomes sx neighbouring dots: doubled, bit 3 of byte
                            // 1 is source dot 11 and covers dots 22 and 23 from x0.
                            const uint32_t px = x0 + static_cast<uint32_t>(bx * 8 + bit) * sx + dx;
                            if (px < m_out.image.width) line[px] = 1;
                        }
                    }
                }
            }
        }
    }

    // The cut as a dashed line with room above and below.
    void cut_line() {
        constexpr uint32_t gap = 12, thickness = 2, dash = 8;
        // Taken before advance() moves m_y; the mark uses 12 + 2 + 12 = 26 rows.
        const uint32_t top = m_y + gap;
        if (!advance(2 * gap + thickness)) return;
        for (uint32_t dy = 0; dy < thickness; ++dy) {
            uint8_t* line = row(top + dy);
            for (uint32_t x = 0; x < m_out.image.width; ++x) line[x] = (x / dash) % 2 == 0;
        }
    }

    // The drawer kick: the word "drawer" in a frame at the right edge.
    void drawer_mark() {
        flush_line();
        constexpr std::u32string_view word = U"drawer";
        constexpr uint32_t pad = 4;
        // Six letters of 12 dots, padding on both sides and a one-dot frame give 82 by 34 dots;
        // with 4 rows above and below, 42 rows are reserved.
        const uint32_t box_width = static_cast<uint32_t>(word.size() * font::k_cell_width) + 2 * pad + 2;
        const uint32_t box_height = font::k_cell_height + 2 * pad + 2;
        const uint32_t top = m_y + 4;
        if (!advance(box_height + 8)) return;
        const uint32_t width = m_out.image.width;
        const uint32_t left_x = width > box_width ? width - box_width : 0;
        for (uint32_t y = 0; y < box_height; ++y) {
            uint8_t* line = row(top + y);
            for (uint32_t x = left_x; x < std::min(width, left_x + box_width); ++x) {
                if (y == 0 || y + 1 == box_height || x == left_x || x + 1 == left_x + box_width) line[x] = 1;
            }
        }
        uint32_t x = left_x + pad + 1;
        for (char32_t c : word) {
            draw({c, false, 0, 1, 1}, x, top + pad + 1);
            x += font::k_cell_width;
        }
    }

    // The input and the options are only referred to, so both must outlive the Printer; render()
    // builds and runs it in one expression.
    std::string_view m_in;
    const RenderOptions& m_options;
    size_t m_pos = 0;
    Rendering m_out;
    size_t m_dropped_notes = 0;

    Modes m_modes;
    bool m_utf8 = false;
    // Null when the font has no table for number 0; upper bytes then become U+FFFD.
    const font::PageTable* m_table = nullptr;
    uint32_t m_line_spacing = k_default_line_spacing;
    // The first row not yet taken. Only advance() changes it, which keeps it within max_rows.
    uint32_t m_y = 0;
    std::vector<Character> m_line;
    uint32_t m_line_width = 0;
    Align m_line_align = Align::left;
};

}  // namespace

// At 12 dots a character, 58 mm paper holds 32 columns and 80 mm holds 48.
uint32_t paper_dots(uint32_t paper_width_mm) { return paper_width_mm < 59 ? 384 : 576; }

RenderOptions printer_options(uint32_t paper_width_mm, printer::TextEncoding encoding,
                              std::optional<uint32_t> columns) {
    RenderOptions options;
    // A given column count overrides the paper width: 42 columns make 504 dots.
    options.width_dots = columns ? *columns * font::k_cell_width : paper_dots(paper_width_mm);
    options.utf8 = encoding.page == nullptr;
    // The encoding's own page goes in first so that find_table() prefers it when a listed page has
    // the same number.
    if (encoding.page) options.tables.emplace_back(encoding.number, encoding.page->name);
    for (const auto& page : printer::code_pages()) options.tables.emplace_back(page.number, page.name);
    return options;
}

Rendering render(std::string_view bytes, const RenderOptions& options) { return Printer(bytes, options).run(); }

Result<Picture> picture(std::string_view bytes, const RenderOptions& options) {
    auto rendering = render(bytes, options);
    Picture out;
    out.width = rendering.image.width;
    out.height = rendering.image.height;
    out.notes = std::move(rendering.notes);
    out.too_tall = rendering.too_tall;
    // A picture over the row limit is returned without a PNG, as a success: the caller has to look
    // at too_tall, and the notes are still there.
    if (out.too_tall) return out;
    auto png = encode_png(rendering.image);
    if (!png) return fail(png.error());
    out.png = std::move(*png);
    return out;
}

}  // namespace korvel::preview
