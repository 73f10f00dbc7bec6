/*
 * Decodes UTF-8 sequence by sequence to check, repair or count it, and turns times and paths into
 * their standard forms. is_valid_utf8 holds the rules; the repair cuts off one candidate sequence
 * at a time, asks it for a verdict, then copies or replaces. The functions share no state, and
 * malformed bytes give false or a replacement character.
 */
#include "runtime/text.hpp"

#include <cstdint>
#include <cstdio>

namespace korvel::text {

bool is_valid_utf8(std::string_view bytes) {
    auto s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the continuation bytes are read: a sequence cut off at the end is
        // refused without reading past it.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The smallest value each length may carry, which rules out overlong forms: C0 AF decodes
        // to 0x2F, below the 0x80 that two bytes require.
        static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t sequence_length(std::string_view s) {
    // s must not be empty; the loop in utf8_or_replacement sees to that.
    auto c = static_cast<unsigned char>(s[0]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > s.size()) return 0;
    return is_valid_utf8(s.substr(0, len)) ? len : 0;
}

}  // namespace

std::string utf8_or_replacement(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t len = sequence_length(bytes);
        if (len == 0) {
            out += replacement;
            // Skips a single byte, so decoding resumes at the very next one: E2 82 followed by "A"
            // gives two replacements, then the "A".
            len = 1;
        } else {
            out += bytes.substr(0, len);
        }
        bytes.remove_prefix(len);
    }
    return out;
}

size_t code_points(std::string_view utf8) {
    size_t count = 0;
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    return count;
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ms = time_point_cast<milliseconds>(time);
    // floor rounds towards the past, so the time of day stays non-negative before 1970: -1 ms
    // becomes 1969-12-31 23:59:59.999.
    auto day = floor<days>(ms);
    year_month_day date{day};
    hh_mm_ss clock{ms - day};
    char out[48];
    int length =
        std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+00:00", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return std::string(out, static_cast<size_t>(length));
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace korvel::text
