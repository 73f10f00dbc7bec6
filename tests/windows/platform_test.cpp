/*
 * Checks the Windows platform helpers against the real system: text conversion, error messages,
 * the user's data folder, token protection and LAN address discovery. The tests share no state and
 * can run in any order. The token tests use the Base64 helpers to look inside a protected value
 * and to damage one, so they depend on that codec being right.
 */
#include "platform/base64.hpp"
#include "platform/data_folder.hpp"
#include "platform/data_protection.hpp"
#include "platform/lan_address.hpp"
#include "platform/windows_text.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <regex>

namespace korvel::platform {
namespace {

TEST(WindowsText, Utf16ToUtf8) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {L"C:\\Program Files\\Korvel POS\\korvel-pos.exe", "C:\\Program Files\\Korvel POS\\korvel-pos.exe"},
        {L"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {std::wstring{L'a', wchar_t(0xD83D), L'b'},
         "a\xEF\xBF\xBD"
         "b"},                                                   // unpaired high surrogate
        {std::wstring{L'a', wchar_t(0xDE00)}, "a\xEF\xBF\xBD"},  // unpaired low surrogate
        {std::wstring{wchar_t(0xD83D)}, "\xEF\xBF\xBD"},         // high surrogate at the end
    };
    for (const auto& c : cases) EXPECT_EQ(to_utf8(c.wide), c.utf8) << c.utf8;
    // Only lossless cases are converted back. An unpaired surrogate has become U+FFFD, and that
    // replacement can't return to the original unit.
    for (const auto& c : cases) {
        if (c.utf8.find("\xEF\xBF\xBD") == std::string::npos) {
            EXPECT_EQ(to_wide(c.utf8), c.wide) << c.utf8;
        }
    }
    // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb"
    // would read as a single escape.
    EXPECT_EQ(to_wide("a\xFF"
                      "b"),
              std::wstring(L"a\uFFFDb"));
}

TEST(WindowsText, ErrorDescriptions) {
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INSUFFICIENT_BUFFER}) {
        auto text = win32_error(code);
        EXPECT_FALSE(text.empty());
        // System message texts usually end in a line break, which would split a log line;
        // win32_error must return them trimmed.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_FALSE(text.ends_with(" ")) << text;
    }
    // A code without a system message falls back to its decimal number: 0x2FFFFFFF is 805306367.
    EXPECT_EQ(win32_error(0x2FFFFFFF), "Windows error 805306367");
}

TEST(DataFolder, RoamingAppData) {
    auto folder = user_data_folder();
    EXPECT_EQ(folder.filename(), "Roaming") << folder;
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_EQ(user_config_folder(), folder);
}

TEST(DataProtection, RoundTrip) {
    const std::string tokens[] = {"", "secret-token", "t\xC3\xB6ken with \"quotes\"\n", std::string(5000, 'x')};
    for (const auto& token : tokens) {
        auto stored = protect_token(token);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_TRUE(base64_decode(*stored)) << "not Base64: " << *stored;
        // An empty token is skipped because find("") matches at position 0 in every string.
        if (!token.empty()) {
            EXPECT_EQ(stored->find(token), std::string::npos) << "token stored in the clear";
        }
        // Plain Base64 would pass the two checks above while hiding nothing, so it is ruled out
        // separately.
        EXPECT_NE(*stored, base64_encode(token));
        EXPECT_EQ(unprotect_token(*stored), token);
    }
}

TEST(DataProtection, ForeignValuesLoadAsThemselves) {
    for (std::string value : {"plain-token", "", "!!!not base64", "YWJj" /* decodes, but is no protected blob */}) {
        EXPECT_EQ(unprotect_token(value), value);
    }
    // A protected value damaged in storage (or another user's) is no token at all: its
    // bytes must never pass for one.
    auto stored = protect_token("secret-token");
    ASSERT_TRUE(stored);
    auto blob = *base64_decode(*stored);
    // XOR with a nonzero value is sure to change the byte. The start of the blob stays intact, so
    // this is a damaged protected value rather than a foreign one.
    blob[blob.size() - 8] ^= 0x55;
    auto damaged = base64_encode(blob);
    EXPECT_EQ(unprotect_token(damaged), std::nullopt);
}

TEST(LanAddress, DottedIpv4) {
    auto address = discover_lan_address();
    // Each part must be 0 to 255: 192 matches through the last alternative, 256 through none. The
    // whole string has to match, so an empty result or an appended port fails.
    EXPECT_TRUE(std::regex_match(address, std::regex(R"((25[0-5]|2[0-4]\d|1?\d?\d)(\.(25[0-5]|2[0-4]\d|1?\d?\d)){3})")))
        << address;
}

}  // namespace
}  // namespace korvel::platform
