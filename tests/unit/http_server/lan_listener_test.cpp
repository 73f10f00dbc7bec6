// The listener follows the LAN access mode while it runs: "off" binds loopback only, and
// leaving it binds every interface again. Needs a network namespace of the test's own
// (root), where port 3977 and a second address (one end of a veth pair) are the test's alone.
#include "http_server/lan_access.hpp"
#include "http_server/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace korvel::http_server {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

constexpr const char* k_other_address = "198.51.100.10";

bool own_network() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    return std::system(
               "ip link set lo up && ip link add kd0 type veth peer name kd1 && "
               "ip addr add 198.51.100.10/24 dev kd0 && ip link set kd0 up") == 0;
}

bool connects(const char* address) {
    boost::asio::io_context io;
    ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({ip::make_address(address), 3977}, ec);
    return !ec;
}

// The listener binds anew a moment after the change.
bool becomes(const char* address, bool reachable) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if (connects(address) == reachable) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(LanListener, OffBindsLoopbackAndOpenEveryInterfaceWhileRunning) {
    if (!own_network()) GTEST_SKIP() << "needs root to make a network namespace";
    apply_lan_access({});
    Runtime runtime(1, 1);
    auto state = std::make_shared<Shared<AppState>>();
    runtime.spawn([](Runtime& rt, SharedState s) -> Task<void> {
        auto serving = start_print_server({rt, std::move(s), nullptr});
        (void)co_await std::move(serving);
    }(runtime, state));
    ASSERT_TRUE(becomes("127.0.0.1", true));
    EXPECT_TRUE(connects(k_other_address));

    apply_lan_access({db::LanAccess::off, ""});
    EXPECT_TRUE(becomes(k_other_address, false));
    EXPECT_TRUE(becomes("127.0.0.1", true));
    // Key mode listens everywhere, as open does.
    apply_lan_access({db::LanAccess::key, "k"});
    EXPECT_TRUE(becomes(k_other_address, true));
    apply_lan_access({db::LanAccess::open, ""});
    EXPECT_TRUE(becomes(k_other_address, true));
    EXPECT_TRUE(connects("127.0.0.1"));
    runtime.stop();
    apply_lan_access({});
}

TEST(LanListener, TheDeviceKeyIsJudgedExactly) {
    apply_lan_access({db::LanAccess::key, "0123456789abcdef0123456789abcdef"});
    struct Case {
        const char* authorization;
        int status;
    };
    const Case cases[] = {
        {"Bearer 0123456789abcdef0123456789abcdef", 0},
        {"bearer 0123456789abcdef0123456789abcdef", 0},
        {"  Bearer   0123456789abcdef0123456789abcdef ", 0},
        {"Bearer 0123456789abcdef0123456789abcdeF", 401},
        {"Bearer 0123456789abcdef0123456789abcde", 401},
        {"Bearer", 401},
        {"Bearer0123456789abcdef0123456789abcdef", 401},
        {"Basic 0123456789abcdef0123456789abcdef", 401},
        {"", 401},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_lan_request(c.authorization).status, c.status) << c.authorization;
    EXPECT_EQ(judge_lan_request("").text, k_device_key_required);
    EXPECT_EQ(judge_lan_request("Bearer x").text, k_device_key_wrong);
    // A key that could not be read lets nobody in.
    apply_lan_access({db::LanAccess::key, ""});
    EXPECT_EQ(judge_lan_request("Bearer ").status, 401);
    apply_lan_access({});
    EXPECT_EQ(judge_lan_request("").status, 0);
}

}  // namespace
}  // namespace korvel::http_server
