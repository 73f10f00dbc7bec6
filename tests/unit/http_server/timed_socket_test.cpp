// The connection stream's deadline on a real loopback pair: a pending read ends when the
// deadline in force passes, not before, and whichever way the deadline moved.
#include "http_server/session.hpp"
#include "http_server/timed_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/write.hpp>  // operator<<: the bytes Beast writes
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// Responses written on the connection, at once or, when the socket takes less, in parts:
// the client receives the bytes Beast's own writer gives for them.
TEST(TimedSocket, ResponsesGoOutAsBeastWritesThem) {
    auto response = [](http::status status, unsigned version, std::string body) {
        Response r{status, version};
        r.set(http::field::vary, "Origin");
        r.set(http::field::content_type, "application/json");
        r.body() = std::move(body);
        r.prepare_payload();
        return r;
    };
    std::vector<Response> responses;
    responses.push_back(response(http::status::ok, 11, R"({"status":"connected"})"));
    responses.push_back(response(http::status::not_found, 10, ""));
    responses.push_back(response(http::status::service_unavailable, 11, std::string(1'000'000, 'x')));
    Response reasoned = response(http::status::bad_request, 11, "no");
    reasoned.reason("Not Like This");
    reasoned.keep_alive(false);
    responses.push_back(reasoned);
    Response custom{static_cast<http::status>(599), 11};
    custom.insert("X-Odd-Name", "value with  spaces");
    responses.push_back(custom);

    std::string expected;
    for (const auto& r : responses) {
        std::ostringstream out;
        out << r;
        expected += out.str();
    }

    asio::io_context io(1);
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    TimedSocket server(acceptor.accept());
    server.socket().set_option(asio::socket_base::send_buffer_size(4096));  // the large body goes in parts
    std::string received;
    std::thread reader([&client, &received] {  // to its end
        char chunk[4096];
        boost::system::error_code ec;
        while (!ec) received.append(chunk, client.read_some(asio::buffer(chunk), ec));
    });
    bool written = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            std::string head;
            for (const auto& r : responses) {
                auto writing = session_detail::write_response(server, r, head);
                EXPECT_FALSE(co_await std::move(writing));
            }
            written = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(60));
    server.close();
    reader.join();
    EXPECT_TRUE(written);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace korvel::http_server
