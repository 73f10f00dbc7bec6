/*
 * Checks how lines of text become named defaults, and how the one holder of a local socket answers
 * questions from others. The fixture points XDG_RUNTIME_DIR at a folder of its own, which must
 * happen before a claim or a question, since the socket is looked for there. Resetting the
 * returned channel gives the claim up, and both channel tests use that before claiming again.
 */
#include "platform/fleet_defaults.hpp"
#include "platform/local_channel.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace korvel::platform {
namespace {

TEST(FleetDefaults, Lines) {
    auto defaults = parse_fleet_defaults(
        "# fleet of the shop\n"
        "POS_URL = https://pos.example.com \r\n"
        "\n"
        "no equals sign here\n"
        "=nameless\n"
        "CLOUD_API_URL=https://api.example.com/v1\n"
        "CLOUD_API_URL=https://api2.example.com/v1");
    // Blanks around the equals sign and the trailing carriage return are gone. The comment, the
    // blank line, the line without an equals sign and the nameless one give no entry, and the
    // later CLOUD_API_URL wins.
    EXPECT_EQ(defaults, (FleetDefaults{{"CLOUD_API_URL", "https://api2.example.com/v1"},
                                       {"POS_URL", "https://pos.example.com"}}));
    EXPECT_TRUE(parse_fleet_defaults("").empty());
}

class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep simultaneous runs off each other's socket.
        m_folder =
            std::filesystem::temp_directory_path() / ("korvel-channel-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
        ::setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_folder);
    }
    std::filesystem::path m_folder;
};

TEST_F(Channel, OneHolderAnswersTheOthers) {
    EXPECT_FALSE(ask_local_channel("hello", std::chrono::seconds(1)));
    auto first = claim_local_channel([](std::string_view request) { return "got " + std::string(request); });
    ASSERT_TRUE(first.channel) << first.error;
    struct stat info {};
    ASSERT_EQ(::stat((m_folder / "korvel-pos.sock").c_str(), &info), 0);
    // The mask drops the file type bits: only the owner may read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The refused claim must leave the first holder answering, as the question below shows.
    auto second = claim_local_channel([](std::string_view) { return std::string("second"); });
    EXPECT_FALSE(second.channel);
    EXPECT_TRUE(second.held_elsewhere);
    EXPECT_EQ(ask_local_channel("reload printer", std::chrono::seconds(2)).value_or(""), "got reload printer");

    first.channel.reset();
    EXPECT_FALSE(std::filesystem::exists(m_folder / "korvel-pos.sock"));
    auto again = claim_local_channel([](std::string_view) { return std::string("again"); });
    ASSERT_TRUE(again.channel) << again.error;
    EXPECT_EQ(ask_local_channel("x", std::chrono::seconds(2)).value_or(""), "again");
}

TEST_F(Channel, AStaleSocketIsReplaced) {
    // A program that crashed leaves its socket behind, but not its lock.
    auto crashed = claim_local_channel([](std::string_view) { return std::string("old"); });
    ASSERT_TRUE(crashed.channel);
    crashed.channel.reset();
    { std::ofstream(m_folder / "korvel-pos.sock") << "stale"; }
    // A plain file now sits at the socket's path, and the claim must succeed despite it.
    auto claim = claim_local_channel([](std::string_view) { return std::string("new"); });
    ASSERT_TRUE(claim.channel) << claim.error;
    EXPECT_EQ(ask_local_channel("x", std::chrono::seconds(2)).value_or(""), "new");
}

}  // namespace
}  // namespace korvel::platform
