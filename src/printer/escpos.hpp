// The ESC/POS builder the receipt layouts write through: text lines, rows padded to
// the paper's characters per line, and the few commands the receipts use. In utf-8
// text is copied as UTF-8 and rows are counted in code points; in a code page ESC t n
// follows ESC @ and text is written one byte per character, which is also one column.
// Either way every control character in a text becomes a space, so text from a
// request can never reach the printer as a command.
// One builder renders one receipt on one thread; finish() hands over the bytes.
#pragma once

#include "printer/code_page.hpp"
#include "printer/receipt_settings.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::printer {

enum class Align { left, centre };
enum class Switch { off, on };

// 32 characters per line below 59 mm (58 mm paper), 48 from there on (80 mm paper).
uint32_t chars_per_line(uint32_t paper_width_mm);

// An amount with no decimals, rounded half to even, "-" in front when negative.
std::string format_money(double amount);

// The characters per line of the settings: their columns, or by paper width.
uint32_t chars_per_line(uint32_t paper_width_mm, const ReceiptSettings& settings);

// The text with each control character (U+0000-U+001F, U+007F) replaced by a space.
std::string mend_control_characters(std::string_view text);

class EscPosBuilder {
public:
    static constexpr size_t k_reserved_bytes = 1024;

    // Starts with ESC @ (then ESC t n in a code page), centred, bold, double height.
    // Every ESC ! carries bold's bit while bold is on, so it never cancels ESC E 1.
    // The settings' logo, when there is one, is printed centred before everything else;
    // the settings must outlive the builder. `text_bytes`: room for all but the logo.
    explicit EscPosBuilder(uint32_t paper_width_mm, TextEncoding encoding = {},
                           const ReceiptSettings& settings = default_receipt_settings(),
                           size_t text_bytes = k_reserved_bytes);

    uint32_t width() const { return m_width; }

    // The parts joined, then LF; with wrapping on, broken at spaces to fit the line.
    void line(std::initializer_list<std::string_view> parts);
    void line(std::string_view text) { line({text}); }
    void blank();
    void bold(Switch state);
    void align(Align alignment);
    void double_height(Switch state);
    void separator();
    void thin_separator();
    // label, spaces up to the line width (none when too long), value, LF. The width is
    // counted in code points in utf-8 and in printed bytes in a code page. With wrapping
    // on, a row whose label, one space and value do not fit is the label's line, then
    // the value right-aligned on the next (wrapped when longer than a line).
    void row(std::string_view label, std::string_view value);
    // An amount in the settings' money format.
    std::string money(double amount) const { return format_money(amount, m_settings->money); }
    // The settings' header lines, centred at normal height and not bold; bold is on again after them.
    void header_lines();
    // The settings' footer lines as they stand (the closing is centred and not bold).
    void footer_lines();
    // Bytes of the selected code page as they stand (a chart of the page); control
    // bytes become spaces. In utf-8 the same as a text.
    void page_bytes(std::string_view bytes);

    // ESC d 3, GS V 1 and the finished bytes.
    std::string finish() &&;

private:
    void text(std::string_view text);
    // The text as printed bytes, with where each column starts.
    struct Columns {
        std::string bytes;
        std::vector<uint32_t> starts;
        size_t size() const { return starts.size(); }
        std::string_view cells(size_t from, size_t to) const;
        bool space(size_t cell) const { return bytes[starts[cell]] == ' '; }
    };
    Columns columns_of(std::string_view text);
    void wrapped(const Columns& text);
    void command(std::initializer_list<unsigned char> bytes);

    std::string m_out;
    std::optional<CodePageEncoder> m_encoder;
    const ReceiptSettings* m_settings;
    uint32_t m_width;
    unsigned char m_mode = 0x10;
};

}  // namespace korvel::printer
