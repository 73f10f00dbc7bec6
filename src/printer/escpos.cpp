#include "printer/escpos.hpp"

#include "printer/logo.hpp"
#include "runtime/text.hpp"

namespace korvel::printer {
namespace {

constexpr unsigned char k_esc = 0x1B;
constexpr unsigned char k_gs = 0x1D;
constexpr unsigned char k_bold_bit = 0x08;
constexpr unsigned char k_double_height_bit = 0x10;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

uint32_t chars_per_line(uint32_t paper_width_mm) { return paper_width_mm < 59 ? 32 : 48; }

uint32_t chars_per_line(uint32_t paper_width_mm, const ReceiptSettings& settings) {
    return settings.columns.value_or(chars_per_line(paper_width_mm));
}

std::string format_money(double amount) { return format_money(amount, MoneyFormat{}); }

std::string mend_control_characters(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (is_control(static_cast<unsigned char>(c))) c = ' ';
    }
    return out;
}

EscPosBuilder::EscPosBuilder(uint32_t paper_width_mm, TextEncoding encoding, const ReceiptSettings& settings,
                             size_t text_bytes)
    : m_settings(&settings), m_width(chars_per_line(paper_width_mm, settings)) {
    // Room for the logo too, so that it is copied once, here.
    m_out.reserve(text_bytes + (settings.logo ? settings.logo->dots.size() + 64 : 0));
    command({k_esc, '@'});
    if (encoding.page) {
        m_encoder.emplace(*encoding.page);
        command({k_esc, 't', encoding.number});
    }
    command({k_esc, 'a', 1});
    // Centred by the ESC a 1 before it; the raster was made when the logo was set.
    if (settings.logo) append_raster(*settings.logo, m_out);
    bold(Switch::on);
    command({k_esc, '!', m_mode});
}

void EscPosBuilder::text(std::string_view text) {
    if (m_encoder) {
        m_encoder->append(text, m_out);
        return;
    }
    // Only the bytes just appended are scanned, since what lies before start holds commands whose
    // control bytes must survive.
    size_t start = m_out.size();
    m_out.append(text);
    // UTF-8 continuation and lead bytes are >= 0x80, so a byte test is a code-point test.
    for (size_t i = start; i < m_out.size(); ++i) {
        if (is_control(static_cast<unsigned char>(m_out[i]))) m_out[i] = ' ';
    }
}

void EscPosBuilder::command(std::initializer_list<unsigned char> bytes) {
    for (auto b : bytes) m_out.push_back(static_cast<char>(b));
}

void EscPosBuilder::line(std::initializer_list<std::string_view> parts) {
    if (!m_settings->wrap) {
        for (auto part : parts) text(part);
        m_out.push_back('\n');
        return;
    }
    std::string joined;
    for (auto part : parts) joined += part;
    wrapped(columns_of(joined));
}

std::string_view EscPosBuilder::Columns::cells(size_t from, size_t to) const {
    size_t begin = from < size() ? starts[from] : bytes.size();
    size_t end = to < size() ? starts[to] : bytes.size();
    return std::string_view(bytes).substr(begin, end - begin);
}

EscPosBuilder::Columns EscPosBuilder::columns_of(std::string_view text) {
    Columns out;
    if (m_encoder) {
        m_encoder->append(text, out.bytes);
        out.starts.resize(out.bytes.size());
        for (uint32_t i = 0; i < out.starts.size(); ++i) out.starts[i] = i;
        return out;
    }
    out.bytes = mend_control_characters(text);
    for (uint32_t i = 0; i < out.bytes.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(out.bytes[i]))) out.starts.push_back(i);
    }
    return out;
}

// Broken at the last space that lets a line fit, the spaces at the break dropped; a word
// longer than a line starts a line of its own and is cut at the width. Continuation
// lines take the first line's leading spaces.
void EscPosBuilder::wrapped(const Columns& text) {
    const size_t width = m_width;
    size_t indent = 0;
    while (indent < text.size() && text.space(indent)) ++indent;
    if (indent >= width) indent = 0;
    const std::string_view lead = text.cells(0, indent);
    size_t at = 0;
    bool first = true;
    while (true) {
        const size_t room = first ? width : width - indent;
        const size_t left = text.size() - at;
        if (!first) m_out.append(lead);
        if (left <= room) {
            m_out.append(text.cells(at, text.size()));
            m_out.push_back('\n');
            return;
        }
        // The last space at or just past the room: the cells before it fit.
        size_t cut = room;
        while (cut > 0 && !text.space(at + cut)) --cut;
        size_t end = cut;
        while (end > 0 && text.space(at + end - 1)) --end;
        if (end == 0 || (first && end <= indent)) {
            cut = room;
            end = room;
        }
        m_out.append(text.cells(at, at + end));
        m_out.push_back('\n');
        at += cut;
        while (at < text.size() && text.space(at)) ++at;
        if (at >= text.size()) return;
        first = false;
    }
}

void EscPosBuilder::blank() { m_out.push_back('\n'); }

void EscPosBuilder::bold(Switch state) {
    // ESC ! sets every print-mode bit at once, bold's among them, so the mode byte
    // follows ESC E: the next ESC ! keeps bold as it stands.
    if (state == Switch::on) {
        m_mode |= k_bold_bit;
    } else {
        m_mode &= static_cast<unsigned char>(~k_bold_bit);
    }
    command({k_esc, 'E', static_cast<unsigned char>(state == Switch::on)});
}

void EscPosBuilder::align(Align alignment) {
    command({k_esc, 'a', static_cast<unsigned char>(alignment == Align::centre)});
}

void EscPosBuilder::double_height(Switch state) {
    if (state == Switch::on) {
        m_mode |= k_double_height_bit;
    } else {
        m_mode &= static_cast<unsigned char>(~k_double_height_bit);
    }
    command({k_esc, '!', m_mode});
}

void EscPosBuilder::separator() {
    m_out.append(m_width, '=');
    m_out.push_back('\n');
}

void EscPosBuilder::thin_separator() {
    m_out.append(m_width, '-');
    m_out.push_back('\n');
}

void EscPosBuilder::row(std::string_view label, std::string_view value) {
    if (m_settings->wrap) {
        auto label_columns = columns_of(label);
        auto value_columns = columns_of(value);
        size_t used = label_columns.size() + value_columns.size();
        if (used + 1 <= m_width) {
            m_out.append(label_columns.bytes);
            m_out.append(m_width - used, ' ');
            m_out.append(value_columns.bytes);
            m_out.push_back('\n');
            return;
        }
        wrapped(label_columns);
        if (value_columns.size() > m_width) {
            wrapped(value_columns);
            return;
        }
        m_out.append(m_width - value_columns.size(), ' ');
        m_out.append(value_columns.bytes);
        m_out.push_back('\n');
        return;
    }
    if (m_encoder) {
        // Measured after conversion: a character printed as "EUR" takes three columns.
        std::string encoded_value;
        size_t used = m_encoder->append(label, m_out) + m_encoder->append(value, encoded_value);
        if (used < m_width) m_out.append(m_width - used, ' ');
        m_out.append(encoded_value);
        m_out.push_back('\n');
        return;
    }
    // Mending replaces one byte by one byte, so the counts of the raw text hold.
    size_t used = text::code_points(label) + text::code_points(value);
    text(label);
    if (used < m_width) m_out.append(m_width - used, ' ');
    text(value);
    m_out.push_back('\n');
}

void EscPosBuilder::header_lines() {
    if (m_settings->header.empty()) return;
    bool was_bold = (m_mode & k_bold_bit) != 0;
    if (was_bold) bold(Switch::off);
    bool was_double = (m_mode & k_double_height_bit) != 0;
    if (was_double) double_height(Switch::off);
    for (const auto& text : m_settings->header) line(text);
    if (was_double) double_height(Switch::on);
    if (was_bold) bold(Switch::on);
}

void EscPosBuilder::footer_lines() {
    for (const auto& text : m_settings->footer) line(text);
}

void EscPosBuilder::page_bytes(std::string_view bytes) {
    if (!m_encoder) {
        text(bytes);
        return;
    }
    // The encoder is bypassed, as it would read these page bytes as UTF-8.
    for (unsigned char c : bytes) m_out.push_back(static_cast<char>(is_control(c) ? ' ' : c));
}

std::string EscPosBuilder::finish() && {
    command({k_esc, 'd', 3});
    command({k_gs, 'V', 1});
    return std::move(m_out);
}

}  // namespace korvel::printer
