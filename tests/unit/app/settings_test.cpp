/*
 * Checks the rules for the addresses a user or a fleet file may supply, and which source wins when
 * several give one. The tests call plain functions with tables of accepted and refused texts. Only
 * the precedence test touches shared state, the process environment, so it clears its two
 * variables before resolving anything.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvel::app {
namespace {

TEST(Settings, WebAddresses) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // The scheme is required, in either case, and a path, query or fragment may follow. A port
    // must lie in 1 to 65535, which is why 0 and 65536 are both listed. User names and spaces are
    // refused.
    const Case cases[] = {
        {"https://pos.example.com", true},
        {"http://localhost:3002", true},
        {"HTTP://192.168.1.20:3002/till?x=1#top", true},
        {"https://[::1]:8443/", true},
        {"https://pos-1.shop_lan.example", true},
        {"", false},
        {"not an address!!", false},
        {"pos.example.com", false},
        {"ftp://pos.example.com", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:3002", false},
        {"https://host:0", false},
        {"https://host:65536", false},
        {"https://host:80x", false},
        {"https://user:pw@host", false},
        {"https://ho st", false},
        {"https://host/a b", false},
        {"https://[::1", false},
        {"https://[zz::1]/", false},
        {"https://-host", false},
    };
    for (const auto& c : cases) {
        auto checked = check_address(c.url);
        EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.url;
        if (!checked) {
            // Each refusal must tell the user which form is expected.
            EXPECT_NE(checked.error().find("http:// or https://"), std::string::npos);
        }
    }
}

TEST(Settings, PrinterAddresses) {
    struct Case {
        const char* type;
        const char* address;
        bool accepted;
    };
    const Case cases[] = {
        {"network", "192.168.1.50", true},
        {"network", "192.168.1.50:9100", true},
        {"network", "printer.local", true},
        {"network", "printer-2:1", true},
        {"network", "EPSON.lan:65535", true},
        {"network", "", false},
        {"network", "not an address!!", false},
        {"network", "10.0.0.300", false},
        {"network", "10.0.0", false},
        {"network", "1.2.3.4.5", false},
        {"network", "printer:0", false},
        {"network", "printer:65536", false},
        {"network", "printer:", false},
        {"network", ":9100", false},
        {"network", "a_b", false},
        {"network", "[::1]:9100", false},
        {"usb", "/dev/usb/lp0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(check_printer_address(c.type, c.address)), c.accepted) << c.address;
    }
}

TEST(Settings, AddressPrecedence) {
    // The order from strongest to weakest is environment, saved value, fleet defaults, built-in.
    // The steps below add one stronger source at a time.
    const platform::FleetDefaults fleet{{"POS_URL", "https://pos.fleet.example"}, {"CLOUD_API_URL", "not an address"}};
    ::unsetenv("POS_URL");
    ::unsetenv("CLOUD_API_URL");
    auto pos = resolve_address(Address::pos, std::nullopt, {});
    EXPECT_EQ(pos.value, "http://localhost:3002");
    EXPECT_EQ(pos.source, "built-in");
    pos = resolve_address(Address::pos, std::nullopt, fleet);
    EXPECT_EQ(pos.value, "https://pos.fleet.example");
    EXPECT_EQ(pos.source, "fleet defaults");
    pos = resolve_address(Address::pos, std::string("https://mine.example"), fleet);
    EXPECT_EQ(pos.source, "saved");
    // A fleet value that is no address leaves the built-in one.
    auto cloud = resolve_address(Address::cloud, std::nullopt, fleet);
    // The unusable fleet value is passed over, not reported or returned.
    EXPECT_EQ(cloud.value, "http://localhost:8080/v1");
    ::setenv("POS_URL", "https://env.example", 1);
    pos = resolve_address(Address::pos, std::string("https://mine.example"), fleet);
    EXPECT_EQ(pos.value, "https://env.example");
    EXPECT_EQ(pos.source, "environment");
    ::unsetenv("POS_URL");
}

TEST(Settings, AppliedReplies) {
    // Two wordings: the "saved" reply is simply extended, while the pairing reply gets a clause of
    // its own after a semicolon.
    EXPECT_EQ(applied_reply("Printer config saved"), "Printer config saved and applied");
    EXPECT_EQ(applied_reply("Paired successfully"), "Paired successfully; applied by the running program");
}

}  // namespace
}  // namespace korvel::app
