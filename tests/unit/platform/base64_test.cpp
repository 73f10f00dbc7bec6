/*
 * Checks that the listed values encode and decode to each other exactly, and that irregular texts
 * decode to nullopt instead of a best guess.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

TEST(Base64, KnownValues) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xFF\xFE\x3E\x3F", 5), "AP/+Pj8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, OnlyTheCanonicalFormDecodes) {
    // Zh== differs from Zg== only in the four bits one byte leaves unused, which must be zero;
    // Zm9= has such a stray bit too.
    for (const char* text : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Z===", "====", "Zg==Zg==", "Zm=v",
                             "Zh==", "Zm9=", "Zm9v!", "plain-token", "-_-_"}) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace korvel::platform
