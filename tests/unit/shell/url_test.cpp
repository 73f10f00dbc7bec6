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
    ::testing::Values(UrlCase{"http://localhost:3002", "http://localhost:3002", "http://localhost:3002"},
                      UrlCase{"HTTP://LocalHost:3002/sale?x=1#top", "HTTP://LocalHost:3002/sale?x=1#top",
                              "http://localhost:3002"},
                      UrlCase{"https://pos.example.com:443/app", "https://pos.example.com:443/app",
                              "https://pos.example.com"},
                      UrlCase{"http://pos.example.com:80", "http://pos.example.com:80", "http://pos.example.com"},
                      UrlCase{"http://127.0.0.1:3002/", "http://127.0.0.1:3002/", "http://127.0.0.1:3002"},
                      UrlCase{"http://user:pw@host:8080/x", "http://user:pw@host:8080/x", "http://host:8080"},
                      UrlCase{"http://[::1]:3002/", "http://[::1]:3002/", "http://[::1]:3002"},
                      UrlCase{"  http://localhost:3002\n", "http://localhost:3002", "http://localhost:3002"},
                      UrlCase{"korvel://localhost/index.html", "korvel://localhost/index.html", "korvel://localhost"},
                      UrlCase{"about:blank", "about:blank", nullptr},
                      UrlCase{"", nullptr, nullptr},
                      UrlCase{"localhost", nullptr, nullptr},
                      UrlCase{"/pos", nullptr, nullptr},
                      UrlCase{"http://", nullptr, nullptr},
                      UrlCase{"http://:3002", nullptr, nullptr},
                      UrlCase{"http://host:99999", nullptr, nullptr},
                      UrlCase{"http://host:30x2", nullptr, nullptr},
                      UrlCase{"http://bad host/", nullptr, nullptr},
                      UrlCase{"3http://host", nullptr, nullptr}));

}  // namespace
}  // namespace korvel::shell
