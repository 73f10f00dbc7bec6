/*
 * Checks the choice of the LAN address in two ways: select_lan_address gets made-up network
 * snapshots with known answers, and discover_lan_address runs on the real machine, where only the
 * form of the result can be known.
 */
#include "platform/lan_address.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvel::platform {
namespace {

UnicastAddress v4(const char* text) { return {Family::ipv4, text}; }
UnicastAddress v6() { return {Family::ipv6, {}}; }

TEST(LanAddress, Selection) {
    struct Case {
        const char* name;
        NetworkSnapshot network;
        std::optional<std::string> expected;
    };
    // Each snapshot lists the default routes' interface numbers, then the adapters with their
    // addresses. With routes 3 and 2 and adapter 2 listed before 3, adapter 2 gives the answer.
    const Case cases[] = {
        {"no network at all", {}, std::nullopt},
        {"adapters but no default route", {{}, {{1, {v4("127.0.0.1")}}, {2, {v4("10.0.0.5")}}}}, std::nullopt},
        {"the routed adapter", {{2}, {{1, {v4("127.0.0.1")}}, {2, {v4("192.168.1.20")}}}}, "192.168.1.20"},
        {"two default routes: the adapter listed first wins, not the first route",
         {{3, 2}, {{2, {v4("192.168.1.20")}}, {3, {v4("10.8.0.2")}}}},
         "192.168.1.20"},
        {"the first IPv4 address of the adapter, after IPv6 ones",
         {{2}, {{2, {v6(), v4("192.168.1.20"), v4("192.168.1.21")}}}},
         "192.168.1.20"},
        {"a routed adapter without IPv4 is passed over", {{2, 3}, {{2, {v6()}}, {3, {v4("10.1.1.1")}}}}, "10.1.1.1"},
        {"link-local counts", {{4}, {{4, {v4("169.254.10.3")}}}}, "169.254.10.3"},
        {"a route to an interface with no adapter", {{9}, {{2, {v4("192.168.1.20")}}}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(select_lan_address(c.network), c.expected) << c.name;
}

// Discovery returns text even where selection finds nothing, so this must hold without a network
// too.
TEST(LanAddress, DiscoveryGivesDottedIpv4) {
    auto address = discover_lan_address();
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(\d{1,3}(\.\d{1,3}){3})"))) << address;
}

}  // namespace
}  // namespace korvel::platform
