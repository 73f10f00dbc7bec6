#include "platform/data_protection.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvel::platform {
namespace {

TEST(DataProtection, RoundTripWithAPrivateKey) {
    TempHome home;
    for (std::string token : {"", "secret-token", "t\xC3\xB6ken with \"quotes\"\n"}) {
        auto stored = protect_token(token);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->find(token.empty() ? "\x01" : token), std::string::npos) << "token stored in the clear";
        EXPECT_EQ(unprotect_token(*stored), token);
    }
    auto key = home.config / "korvel-pos" / "token.key";
    struct stat info {};
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_EQ(info.st_size, 32);
}

TEST(DataProtection, ForeignValuesLoadAsThemselves) {
    TempHome home;
    auto stored = protect_token("abc");
    ASSERT_TRUE(stored);
    for (std::string value : {"plain-token", "", "!!!not base64", "YWJj" /* base64, too short to be a box */}) {
        EXPECT_EQ(unprotect_token(value), value);
    }
    // Another user's key: the box does not open, so the value is taken as it is.
    TempHome other;
    EXPECT_EQ(unprotect_token(*stored), *stored);
}

}  // namespace
}  // namespace korvel::platform
