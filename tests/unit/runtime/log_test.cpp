/*
 * Logs a line through the real functions, captures what reaches stderr, and checks its layout and
 * which lines the filter lets through. Both tests go through one helper that installs the filter,
 * starts the capture and then logs, in that order. An empty capture therefore means that the line
 * was filtered out.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvel::log {
namespace {

std::string capture(const char* filter, Target target, bool error_level) {
    // Installing on each call keeps a case from depending on the filter left by the one before it;
    // the table relies on a later install taking effect.
    install(filter);
    testing::internal::CaptureStderr();
    if (error_level) {
        error(target, "something {}", "failed");
    } else {
        info(target, "something {}", "happened");
    }
    return testing::internal::GetCapturedStderr();
}

TEST(Log, LineLayout) {
    auto line = capture("info", Target::database, false);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO korvel_pos::database: something happened\n)")))
        << line;
    line = capture(nullptr, Target::http_server, true);
    EXPECT_TRUE(line.find(" ERROR korvel_pos::http_server: something failed\n") != std::string::npos) << line;
}

TEST(Log, Filter) {
    struct Case {
        const char* filter;
        Target target;
        bool info_shown;
    };
    const Case cases[] = {
        {nullptr, Target::app, false},  // errors only by default
        {"", Target::app, false},
        {"error", Target::app, false},
        {"info", Target::sync, true},
        {"korvel_pos=info", Target::tray, true},  // a target covers its sub-targets
        {"korvel_pos::database=info", Target::sync, true},
        {"korvel_pos::database=info", Target::app, false},
        {"korvel_pos::data=info", Target::database, false},    // no partial names
        {"info,korvel_pos::tray=error", Target::tray, false},  // the most specific rule wins
        {"korvel_pos::tray=error,info", Target::app, true},
        {"nonsense", Target::app, false},
        {"korvel_pos=off", Target::app, false},
    };
    for (const auto& c : cases) {
        // The label replaces a null filter, because streaming a null char pointer is undefined.
        EXPECT_EQ(!capture(c.filter, c.target, false).empty(), c.info_shown)
            << (c.filter ? c.filter : "(unset)") << " / " << name(c.target);
    }
    EXPECT_TRUE(capture(nullptr, Target::app, true).size() > 0) << "errors pass by default";
}

}  // namespace
}  // namespace korvel::log
