#include "platform/data_protection.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

TEST(DataProtection, ForeignValuesLoadAsThemselvesAndForeignBoxesAsNothing) {
    TempHome home;
    auto stored = protect_token("abc");
    ASSERT_TRUE(stored);
    for (std::string value : {"plain-token", "", "!!!not base64", "YWJj" /* base64, too short to be a box */}) {
        EXPECT_EQ(unprotect_token(value), value);
    }
    // Under another key of the right length the box does not open: a lost pairing, whose
    // protected bytes must never pass for the token.
    TempHome other;
    ASSERT_TRUE(protect_token("x"));
    EXPECT_EQ(unprotect_token(*stored), std::nullopt);
}

TEST(DataProtection, TheKeyIsCreatedWholeAndADamagedOneReplaced) {
    TempHome home;
    auto folder = home.config / "korvel-pos";
    auto key = folder / "token.key";
    // An empty key, as a power cut during an older build's write left it.
    std::filesystem::create_directories(folder);
    { std::ofstream empty(key); }
    auto stored = protect_token("secret-token");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    struct stat info {};
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1)
        << "a temporary file was left behind";
    EXPECT_EQ(unprotect_token(*stored), "secret-token");
    // Later saves keep the key in place.
    auto again = protect_token("other");
    ASSERT_TRUE(again);
    EXPECT_EQ(unprotect_token(*stored), "secret-token");
}

TEST(DataProtection, AProtectedTokenWithoutItsKeyIsNoToken) {
    TempHome home;
    auto stored = protect_token("secret-token");
    ASSERT_TRUE(stored);
    auto key = home.config / "korvel-pos" / "token.key";
    std::filesystem::resize_file(key, 16);
    EXPECT_EQ(unprotect_token(*stored), std::nullopt);
    std::filesystem::remove(key);
    EXPECT_EQ(unprotect_token(*stored), std::nullopt);
    // Values that are no protected token still load as themselves without a key.
    EXPECT_EQ(unprotect_token("plain-token"), "plain-token");
    EXPECT_EQ(unprotect_token(""), "");
}

// Processes racing to create the key all end up with the one that is in place.
TEST(DataProtection, RacingFirstSavesShareOneKey) {
    TempHome home;
    std::vector<std::string> stored(8);
    std::vector<std::thread> savers;
    for (auto& value : stored) {
        savers.emplace_back([&value] { value = protect_token("token").value_or(""); });
    }
    for (auto& saver : savers) saver.join();
    for (const auto& value : stored) EXPECT_EQ(unprotect_token(value), "token");
}

}  // namespace
}  // namespace korvel::platform
