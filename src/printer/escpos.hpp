// The ESC/POS builder the receipt layouts write through: text lines, rows padded to
// the paper's characters per line, and the few commands the receipts use. In utf-8
// text is copied as UTF-8 and rows are counted in code points; in a code page ESC t n
// follows ESC @ and text is written one byte per character, which is also one column.
// Either way every control character in a text becomes a space, so text from a
// request can never reach the printer as a command.
// One builder renders one receipt on one thread; finish() hands over the bytes.
#pragma once

#include "printer/code_page.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::printer {

enum class Align { left, centre };
enum class Switch { off, on };

// 32 characters per line below 59 mm (58 mm paper), 48 from there on (80 mm paper).
uint32_t chars_per_line(uint32_t paper_width_mm);

// An amount with no decimals, rounded half to even, "-" in front when negative.
std::string format_money(double amount);

// The text with each control character (U+0000-U+001F, U+007F) replaced by a space.
std::string mend_control_characters(std::string_view text);

class EscPosBuilder {
public:
    static constexpr size_t k_reserved_bytes = 1024;

    // Starts with ESC @ (then ESC t n in a code page), centred, bold, double height.
    // Every ESC ! carries bold's bit while bold is on, so it never cancels ESC E 1.
    explicit EscPosBuilder(uint32_t paper_width_mm, TextEncoding encoding = {});

    uint32_t width() const { return m_width; }
    // Room for about this many bytes, so that a long receipt is not copied as it grows.
    void reserve(size_t bytes) { m_out.reserve(bytes); }

    // The parts joined, then LF.
    void line(std::initializer_list<std::string_view> parts);
    void line(std::string_view text) { line({text}); }
    void blank();
    void bold(Switch state);
    void align(Align alignment);
    void double_height(Switch state);
    void separator();
    void thin_separator();
    // label, spaces up to the line width (none when too long), value, LF. The width is
    // counted in code points in utf-8 and in printed bytes in a code page.
    void row(std::string_view label, std::string_view value);
    // Bytes of the selected code page as they stand (a chart of the page); control
    // bytes become spaces. In utf-8 the same as a text.
    void page_bytes(std::string_view bytes);

    // ESC d 3, GS V 1 and the finished bytes.
    std::string finish() &&;

private:
    void text(std::string_view text);
    void command(std::initializer_list<unsigned char> bytes);

    std::string m_out;
    std::optional<CodePageEncoder> m_encoder;
    uint32_t m_width;
    unsigned char m_mode = 0x10;
};

}  // namespace korvel::printer
