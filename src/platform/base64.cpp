/*
 * Converts bytes to Base64 and back through one alphabet table and its inverse, built at compile
 * time. Both directions pass whole groups, three bytes against four characters, through a 24-bit
 * value, then treat a shorter last group apart. Decoding refuses any text the encoder could not
 * have written.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace korvel::platform {
namespace {

constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Slots outside the alphabet hold -1, so one sign test in the decoder rejects them; the values 0
// to 63 fit int8_t.
constexpr std::array<int8_t, 256> make_reverse() {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (size_t i = 0; i < k_alphabet.size(); ++i) table[static_cast<unsigned char>(k_alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto k_reverse = make_reverse();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts keep a byte of 0x80 or more from being sign-extended over its
        // neighbours.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += k_alphabet[v >> 18];
        out += k_alphabet[(v >> 12) & 63];
        out += k_alphabet[(v >> 6) & 63];
        out += k_alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: "M" (77) gives indexes 19 and 16, hence "TQ==".
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += k_alphabet[v >> 18];
        out += k_alphabet[(v >> 12) & 63];
        out += rest == 2 ? k_alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // The length is at least 4 here, so size() - 2 stays in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int8_t v = k_reverse[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;  // also a '=' before the end
        bits = bits << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    if (padding == 2) {
        // Two characters carry 12 bits, 8 of them data: "TQ==" gives 1232, whose low four bits are
        // zero, and 1232 >> 4 is 77.
        if (bits & 0x0F) return std::nullopt;
        out += static_cast<char>(bits >> 4);
    } else if (padding == 1) {
        if (bits & 0x03) return std::nullopt;
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>((bits >> 2) & 0xFF);
    }
    return out;
}

}  // namespace korvel::platform
