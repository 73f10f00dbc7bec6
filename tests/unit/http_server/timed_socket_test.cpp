// The connection stream's deadline on a real loopback pair: a pending read ends when the
// deadline in force passes, not before, and whichever way the deadline moved.
#include "http_server/timed_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::http_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    // Applied in order at the start, each after the given delay.
    std::vector<std::pair<std::chrono::milliseconds, std::optional<std::chrono::milliseconds>>> steps;
    std::optional<std::chrono::milliseconds> ends_after;  // none: still pending at 600 ms
};

// A read is pending on the server side while the steps move the deadline (none: never).
TEST(TimedSocket, APendingReadEndsWhenTheDeadlineInForcePasses) {
    const Case cases[] = {
        {"a deadline", {{0ms, 200ms}}, 200ms},
        {"moved later before it passes", {{0ms, 100ms}, {50ms, 300ms}}, 350ms},
        {"moved earlier", {{0ms, 2000ms}, {50ms, 100ms}}, 150ms},
        {"taken away", {{0ms, 100ms}, {50ms, std::nullopt}}, std::nullopt},
        {"taken away, then given again", {{0ms, 100ms}, {20ms, std::nullopt}, {130ms, 100ms}}, 230ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io(1);
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        TimedSocket server(acceptor.accept());

        const auto started = Clock::now();
        std::optional<Clock::duration> ended;
        char byte;
        server.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, size_t) {
            EXPECT_TRUE(ec);
            ended = Clock::now() - started;
        });
        std::vector<std::unique_ptr<asio::steady_timer>> steps;
        for (const auto& [delay, limit] : c.steps) {
            auto& timer = steps.emplace_back(std::make_unique<asio::steady_timer>(io, delay));
            timer->async_wait([&server, limit](boost::system::error_code) {
                if (limit) {
                    server.expires_after(*limit);
                } else {
                    server.expires_never();
                }
            });
        }
        io.run_for(600ms);
        if (!c.ends_after) {
            EXPECT_FALSE(ended);
            continue;
        }
        ASSERT_TRUE(ended) << "still pending at 600 ms";
        EXPECT_GE(*ended, *c.ends_after);
    }
}

}  // namespace
}  // namespace korvel::http_server
