/*
 * Checks the layout of a log line and the filter rules by installing a filter, logging one message
 * and reading back what reached stderr. The filter outlives the call that installs it, so the
 * cases depend on each install replacing the one before.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvel::log {
namespace {

constexpr Target k_app{"korvel_pos"};
constexpr Target k_tray{"korvel_pos::tray"};
constexpr Target k_server{"korvel_pos::http_server"};
constexpr Target k_database{"korvel_pos::database"};
constexpr Target k_sync{"korvel_pos::database::sync"};

std::string capture(const char* filter, Target target, bool error_level) {
    install(filter);
    // Capturing has to start before the message is logged and end with GetCapturedStderr, as gtest
    // allows one stderr capture at a time. An empty result means the filter dropped the message.
    testing::internal::CaptureStderr();
    if (error_level) {
        error(target, "something {}", "failed");
    } else {
        info(target, "something {}", "happened");
    }
    return testing::internal::GetCapturedStderr();
}

TEST(Log, LineLayout) {
    auto line = capture("info", k_database, false);
    // regex_match must cover the whole output, so a second line or trailing text fails.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO korvel_pos::database: something happened\n)")))
        << line;
    line = capture(nullptr, k_server, true);
    EXPECT_TRUE(line.find(" ERROR korvel_pos::http_server: something failed\n") != std::string::npos) << line;
}

TEST(Log, Filter) {
    struct Case {
        const char* filter;
        Target target;
        bool info_shown;
    };
    const Case cases[] = {
        {nullptr, k_app, false},  // errors only by default
        {"", k_app, false},
        {"error", k_app, false},
        {"info", k_sync, true},
        {"korvel_pos=info", k_tray, true},  // a target covers its sub-targets
        {"korvel_pos::database=info", k_sync, true},
        {"korvel_pos::database=info", k_app, false},
        {"korvel_pos::data=info", k_database, false},    // no partial names
        {"info,korvel_pos::tray=error", k_tray, false},  // the most specific rule wins
        {"korvel_pos::tray=error,info", k_app, true},
        {"nonsense", k_app, false},
        {"korvel_pos=off", k_app, false},
    };
    for (const auto& c : cases) {
        // A null filter stands for an unset one and cannot be streamed as a C string, hence the
        // "(unset)".
        EXPECT_EQ(!capture(c.filter, c.target, false).empty(), c.info_shown)
            << (c.filter ? c.filter : "(unset)") << " / " << c.target.name;
    }
    EXPECT_TRUE(capture(nullptr, k_app, true).size() > 0) << "errors pass by default";
}

}  // namespace
}  // namespace korvel::log
