/*
 * Checks the URL helpers against tables of literal inputs: absolute parsing together with the
 * origin, the decision to admit an origin to the bridge, and the reduction of a mailto link. The
 * tables mark an absent result with nullptr, and the test bodies turn it into something comparable
 * before the check. No state passes between rows or tests, so they can be reordered, and each
 * expectation prints its input so that a failing row can be found.
 */
#include "shell/url.hpp"

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

struct UrlCase {
    const char* text;
    const char* absolute;  // nullptr: not an absolute URL
    const char* origin;    // nullptr: no origin
};

class Urls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(Urls, ParseAndOrigin) {
    const auto& c = GetParam();
    auto absolute = parse_absolute_url(c.text);
    auto origin = origin_of(c.text);
    EXPECT_EQ(absolute.value_or("<none>"), c.absolute ? c.absolute : "<none>") << c.text;
    EXPECT_EQ(origin.value_or("<none>"), c.origin ? c.origin : "<none>") << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Urls,
    ::testing::Values(
        UrlCase{"http://localhost:3002", "http://localhost:3002", "http://localhost:3002"},
        UrlCase{"HTTP://LocalHost:3002/sale?x=1#top", "HTTP://LocalHost:3002/sale?x=1#top", "http://localhost:3002"},
        UrlCase{"https://pos.example.com:443/app", "https://pos.example.com:443/app", "https://pos.example.com"},
        UrlCase{"http://pos.example.com:80", "http://pos.example.com:80", "http://pos.example.com"},
        UrlCase{"http://127.0.0.1:3002/", "http://127.0.0.1:3002/", "http://127.0.0.1:3002"},
        UrlCase{"http://user:pw@host:8080/x", "http://user:pw@host:8080/x", "http://host:8080"},
        UrlCase{"http://[::1]:3002/", "http://[::1]:3002/", "http://[::1]:3002"},
        UrlCase{"  http://localhost:3002\n", "http://localhost:3002", "http://localhost:3002"},
        UrlCase{"korvel://localhost/index.html", "korvel://localhost/index.html", "korvel://localhost"},
        UrlCase{"about:blank", "about:blank", nullptr}, UrlCase{"", nullptr, nullptr},
        UrlCase{"localhost", nullptr, nullptr}, UrlCase{"/pos", nullptr, nullptr}, UrlCase{"http://", nullptr, nullptr},
        UrlCase{"http://:3002", nullptr, nullptr}, UrlCase{"http://host:99999", nullptr, nullptr},
        UrlCase{"http://host:30x2", nullptr, nullptr}, UrlCase{"http://bad host/", nullptr, nullptr},
        UrlCase{"3http://host", nullptr, nullptr}));

}  // namespace
}  // namespace korvel::shell

namespace korvel::shell {
namespace {

TEST(Bridge, OnlyOriginsThatNobodyInTheMiddleCanBe) {
    struct Case {
        const char* origin;
        bool admitted;
    };
    const Case cases[] = {
        {"https://pos.example.com", true},
        {"https://pos.example.com:8443", true},
        {"korvel://localhost", true},
        {"https://korvel.localhost", true},
        {"http://localhost:3002", true},
        {"http://pos.localhost:3002", true},
        {"http://127.0.0.1:3002", true},
        {"http://127.10.0.1", true},
        {"http://[::1]:3002", true},
        {"http://192.168.1.20:3002", false},
        {"http://pos.example.com", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.nip.io", false},
        {"http://127.0.0", false},
        {"http://127.0.0.256", false},
        {"ws://localhost", false},
        {"file:///", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge_may_admit(c.origin), c.admitted) << c.origin;
}

TEST(MailLinks, OnlyAddressSubjectAndBody) {
    struct Case {
        const char* link;
        const char* handed_on;  // nullptr: not handed on
    };
    // Parameters other than subject and body are dropped and the rest keep their order and
    // percent-encoding, so cc, bcc and attach vanish from around subject=S. When no parameter is
    // left, the question mark goes too.
    const Case cases[] = {
        {"mailto:help@shop.example", "mailto:help@shop.example"},
        {"MAILTO:help@shop.example?subject=Hi", "mailto:help@shop.example?subject=Hi"},
        {"mailto:a@x.example?subject=Order%2012&body=Line%201", "mailto:a@x.example?subject=Order%2012&body=Line%201"},
        {"mailto:a@x.example?cc=boss@x.example&subject=S&bcc=spy@evil.example&attach=/etc/passwd&body=B",
         "mailto:a@x.example?subject=S&body=B"},
        {"mailto:a@x.example?attachment=file:///home/user/.ssh/id_rsa", "mailto:a@x.example"},
        {"mailto:a@x.example#frag", "mailto:a@x.example"},
        {"mailto:?subject=S", "mailto:?subject=S"},
        {"mailto:a@x.example\n?cc=b", nullptr},
        {"https://x.example", nullptr},
        {"mail:a@x.example", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_mailto(c.link), c.handed_on ? std::optional<std::string>(c.handed_on) : std::nullopt) << c.link;
    }
}

}  // namespace
}  // namespace korvel::shell
