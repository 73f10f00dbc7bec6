// A quick reading of the first JSON value of a text into the SAX events that nlohmann's
// parser gives for it (the same calls, in the same order, with the same values), for the
// print server's request decoder: the library's lexer keeps a position and a copy of the token for every
// character, for its error messages, and was the largest part of a receipt's handling.
// Whatever this reader does not take on, a syntax error above all, it gives up on, and the
// caller reads the text again with the library, whose messages the refusals quote: a
// number that might not fit 64 bits or a double, a byte-order mark. Iterative: no depth
// of nesting reaches the stack.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::json_events {

namespace detail {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the UTF-8 sequence that starts at p (a byte of 0x80 or above), 0 when it is
// ill-formed: the ranges of RFC 3629, which the library also holds strings to.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    auto in = [](unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; };
    const size_t left = static_cast<size_t>(end - p);
    const unsigned char c = p[0];
    if (in(c, 0xC2, 0xDF)) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
    if (in(c, 0xE0, 0xEF)) {
        if (left < 3) return 0;
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return in(p[1], low, high) && in(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (in(c, 0xF0, 0xF4)) {
        if (left < 4) return 0;
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return in(p[1], low, high) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

inline void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

template <class Sax>
class EventReader {
public:
    EventReader(std::string_view text, Sax& sax) : m_p(text.data()), m_end(text.data() + text.size()), m_sax(sax) {}

    bool run() {
        std::vector<bool> open;  // the open containers, true for an object
        for (;;) {
            // A value starts here.
            skip_space();
            if (m_p == m_end) return false;
            bool whole = true;
            if (*m_p == '{' || *m_p == '[') {
                const bool object = *m_p == '{';
                ++m_p;
                const auto unknown_size = static_cast<std::size_t>(-1);
                if (!(object ? m_sax.start_object(unknown_size) : m_sax.start_array(unknown_size))) return false;
                skip_space();
                if (m_p != m_end && *m_p == (object ? '}' : ']')) {
                    ++m_p;
                    if (!(object ? m_sax.end_object() : m_sax.end_array())) return false;
                } else {
                    open.push_back(object);
                    if (object && !key()) return false;
                    whole = false;
                }
            } else if (!scalar()) {
                return false;
            }
            if (!whole) continue;
            // A value has ended: close what ends with it, then on to the next value.
            for (;;) {
                if (open.empty()) return true;
                skip_space();
                if (m_p == m_end) return false;
                const bool object = open.back();
                if (*m_p == ',') {
                    ++m_p;
                    if (object && !key()) return false;
                    break;
                }
                if (*m_p != (object ? '}' : ']')) return false;
                ++m_p;
                open.pop_back();
                if (!(object ? m_sax.end_object() : m_sax.end_array())) return false;
            }
        }
    }

private:
    void skip_space() {
        while (m_p != m_end && is_space(*m_p)) ++m_p;
    }

    // A key and its colon.
    bool key() {
        skip_space();
        if (m_p == m_end || *m_p != '"' || !string()) return false;
        if (!m_sax.key(m_text)) return false;
        skip_space();
        if (m_p == m_end || *m_p != ':') return false;
        ++m_p;
        return true;
    }

    bool scalar() {
        switch (*m_p) {
            case '"': return string() && m_sax.string(m_text);
            case 't': return literal("true") && m_sax.boolean(true);
            case 'f': return literal("false") && m_sax.boolean(false);
            case 'n': return literal("null") && m_sax.null();
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) return false;
        m_p += word.size();
        return true;
    }

    // The string at m_p (its opening quote) into m_text.
    bool string() {
        ++m_p;
        m_text.clear();
        const char* run = m_p;  // the start of the bytes not yet copied
        for (;;) {
            while (m_p != m_end) {
                const auto c = static_cast<unsigned char>(*m_p);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++m_p;
            }
            if (m_p == m_end) return false;
            const auto c = static_cast<unsigned char>(*m_p);
            if (c >= 0x80) {
                const size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(m_p),
                                                    reinterpret_cast<const unsigned char*>(m_end));
                if (length == 0) return false;
                m_p += length;
                continue;
            }
            if (c < 0x20) return false;
            m_text.append(run, m_p);
            ++m_p;
            if (c == '"') return true;
            if (!escape()) return false;
            run = m_p;
        }
    }

    // The escape after a backslash.
    bool escape() {
        if (m_p == m_end) return false;
        const char c = *m_p++;
        switch (c) {
            case '"': m_text += '"'; return true;
            case '\\': m_text += '\\'; return true;
            case '/': m_text += '/'; return true;
            case 'b': m_text += '\b'; return true;
            case 'f': m_text += '\f'; return true;
            case 'n': m_text += '\n'; return true;
            case 'r': m_text += '\r'; return true;
            case 't': m_text += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        uint32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a second half without its first
        if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
            m_p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(m_text, code);
        return true;
    }

    bool hex4(uint32_t& code) {
        if (m_end - m_p < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_p++;
            uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
            code = code << 4 | digit;
        }
        return true;
    }

    // The library's grammar: an integer without sign is unsigned, with a minus signed,
    // anything with a fraction or an exponent a double given with its text.
    bool number() {
        const char* start = m_p;
        const bool negative = *m_p == '-';
        if (negative) ++m_p;
        if (m_p == m_end || !is_digit(*m_p)) return false;
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p != m_end && is_digit(*m_p)) ++m_p;
        }
        const size_t digits = static_cast<size_t>(m_p - start) - (negative ? 1 : 0);
        bool fraction = false;
        if (m_p != m_end && *m_p == '.') {
            ++m_p;
            if (m_p == m_end || !is_digit(*m_p)) return false;
            while (m_p != m_end && is_digit(*m_p)) ++m_p;
            fraction = true;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
            if (m_p == m_end || !is_digit(*m_p)) return false;
            while (m_p != m_end && is_digit(*m_p)) ++m_p;
            fraction = true;
        }
        if (!fraction) {
            if (digits > 18) return false;  // may not fit: the library turns those into doubles
            if (negative) {
                int64_t value = 0;
                std::from_chars(start, m_p, value);
                return m_sax.number_integer(value);
            }
            uint64_t value = 0;
            std::from_chars(start, m_p, value);
            return m_sax.number_unsigned(value);
        }
        double value = 0;
        auto [end, ec] = std::from_chars(start, m_p, value);
        // Out of range either way: the library's own conversion decides.
        if (ec != std::errc{} || end != m_p || !std::isfinite(value)) return false;
        m_text.assign(start, m_p);
        return m_sax.number_float(value, m_text);
    }

    const char* m_p;
    const char* const m_end;
    Sax& m_sax;
    std::string m_text;  // the current string, key or number text
};

}  // namespace detail

// The events of the first JSON value of `text`, as nlohmann::json::sax_parse(…, strict =
// false) gives them; false when this reader gave up (the events given so far then mean
// nothing: read the text again with the library) or when the handler stopped.
template <class Sax>
bool read_json_events(std::string_view text, Sax& sax) {
    return detail::EventReader<Sax>(text, sax).run();
}

}  // namespace korvel::json_events
