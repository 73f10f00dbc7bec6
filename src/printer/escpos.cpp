#include "printer/escpos.hpp"

#include "runtime/text.hpp"

#include <charconv>
#include <cmath>

namespace korvel::printer {
namespace {

constexpr unsigned char k_esc = 0x1B;
constexpr unsigned char k_gs = 0x1D;
constexpr unsigned char k_bold_bit = 0x08;
constexpr unsigned char k_double_height_bit = 0x10;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Ties go to the even neighbour; the arithmetic is exact for every finite double.
double round_half_even(double v) {
    double down = std::floor(v);
    double rest = v - down;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(down, 2.0) != 0.0)) return down + 1.0;
    return down;
}

}  // namespace

uint32_t chars_per_line(uint32_t paper_width_mm) { return paper_width_mm < 59 ? 32 : 48; }

std::string format_money(double amount) {
    double rounded = round_half_even(amount);
    // -0.4 is a negative amount and keeps its sign; -0.0 is not negative.
    if (rounded == 0.0) return amount < 0 ? "-0" : "0";
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed, 0);
    return std::string(buffer, result.ptr);
}

std::string mend_control_characters(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (is_control(static_cast<unsigned char>(c))) c = ' ';
    }
    return out;
}

EscPosBuilder::EscPosBuilder(uint32_t paper_width_mm, TextEncoding encoding) : m_width(chars_per_line(paper_width_mm)) {
    m_out.reserve(k_reserved_bytes);
    command({k_esc, '@'});
    if (encoding.page) {
        m_encoder.emplace(*encoding.page);
        command({k_esc, 't', encoding.number});
    }
    command({k_esc, 'a', 1});
    bold(Switch::on);
    command({k_esc, '!', m_mode});
}

void EscPosBuilder::text(std::string_view text) {
    if (m_encoder) {
        m_encoder->append(text, m_out);
        return;
    }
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
    for (auto part : parts) text(part);
    m_out.push_back('\n');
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

void EscPosBuilder::page_bytes(std::string_view bytes) {
    if (!m_encoder) {
        text(bytes);
        return;
    }
    for (unsigned char c : bytes) m_out.push_back(static_cast<char>(is_control(c) ? ' ' : c));
}

std::string EscPosBuilder::finish() && {
    command({k_esc, 'd', 3});
    command({k_gs, 'V', 1});
    return std::move(m_out);
}

}  // namespace korvel::printer
