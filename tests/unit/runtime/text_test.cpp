/*
 * Feeds well-formed and broken byte strings to the UTF-8 helpers and checks validation, the
 * replacement of bad bytes by U+FFFD, and counting by code point instead of byte.
 */
#include "runtime/text.hpp"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"Caf\xC3\xA9 \xE2\x9A\xA1 \xF0\x9F\x98\x80", true},
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {"a\x80", false},  // lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// Well-formed text must come back unchanged. Each bad byte in these samples gives one replacement
// character, so the two bytes C0 AF become two.
TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(utf8_or_replacement("/opt/caf\xC3\xA9/\xF0\x9F\x98\x80"), "/opt/caf\xC3\xA9/\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_or_replacement("/opt/\xFFx"), "/opt/\xEF\xBF\xBDx");
    EXPECT_EQ(utf8_or_replacement("/opt/\xC3"), "/opt/\xEF\xBF\xBD");        // cut short
    EXPECT_EQ(utf8_or_replacement("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

TEST(Utf8, CodePointCount) {
    EXPECT_EQ(code_points(""), 0u);
    EXPECT_EQ(code_points("abc"), 3u);
    EXPECT_EQ(code_points("Caf\xC3\xA9"), 4u);
    // Three bytes and then four make seven bytes but two code points.
    EXPECT_EQ(code_points("\xE2\x9A\xA1\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace korvel::text
