// The listener and one coroutine per connection.
#include "http_server/server.hpp"

#include "runtime/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>

namespace korvel::http_server {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using log::Target;
using namespace std::chrono_literals;

constexpr unsigned short k_port = 3977;
// A client gets this long to send a request's header and body, and an idle
// keep-alive connection is closed after it; a running print job is never cut.
constexpr auto k_read_timeout = 30s;
constexpr auto k_write_timeout = 30s;
// Past this many open connections new ones are closed at once, so that a flood of
// idle sockets cannot starve the till of descriptors.
constexpr int k_max_connections = 512;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct ConnectionCount {
    std::atomic<int>& count;
    explicit ConnectionCount(std::atomic<int>& c) : count(c) { ++count; }
    ~ConnectionCount() { --count; }
};

// A malformed request (as opposed to a connection that failed or timed out).
bool is_protocol_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

bool body_pending(const http::request_parser<http::string_body>& parser) {
    return parser.chunked() || parser.content_length().value_or(0) > 0;
}

Task<void> session(tcp::socket socket, ServerContext ctx, std::shared_ptr<std::atomic<int>> open) {
    ConnectionCount counted(*open);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);  // the declared size is judged after the content type
        stream.expires_after(k_read_timeout);
        auto [read_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        if (read_error) {
            if (is_protocol_error(read_error)) {
                Response bad{http::status::bad_request, 11};
                bad.set(http::field::connection, "close");
                bad.prepare_payload();
                stream.expires_after(k_write_timeout);
                co_await http::async_write(stream, bad, tuple_awaitable);
            }
            break;
        }
        const RequestHeader& header = parser.get();
        const bool wants_keep_alive = parser.keep_alive();
        Screening screening = screen_request(header);
        std::optional<Response> early = std::move(screening.answer);
        // An unread body would be taken for the next request, so a connection whose
        // body stays unread is closed after the answer.
        bool close_after = early && body_pending(parser);
        if (!early) {
            bool body_read = false;
            if (parser.content_length().value_or(0) <= k_body_limit) {
                parser.body_limit(k_body_limit);
                auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
                if (!body_error) {
                    body_read = true;
                } else if (body_error != http::error::body_limit) {
                    if (!is_protocol_error(body_error)) {
                        break;  // the client went away or timed out: nobody to answer
                    }
                    early = refusal(header, http::status::bad_request,
                                    "Failed to buffer the request body: " + body_error.message());
                }
            }
            close_after = !body_read;
            if (!early && !body_read && screening.json_body) {
                early = refusal(header, http::status::payload_too_large,
                                "Failed to buffer the request body: length limit exceeded");
            }
        }
        Response response;
        if (early) {
            response = std::move(*early);
        } else {
            // A route that takes no body ignores it, whatever its size; a running job is never cut.
            stream.expires_never();
            Request request = parser.release();
            if (close_after) request.body().clear();
            response = co_await handle_request(std::move(request), ctx);
        }
        response.keep_alive(wants_keep_alive && !close_after);
        stream.expires_after(k_write_timeout);
        auto [write_error, written] = co_await http::async_write(stream, response, tuple_awaitable);
        if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Task<Status> start_print_server(Runtime& runtime, SharedState state, db::DbHandle db) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), k_port);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(ec.message());
    log::info(Target::http_server, "Print server listening on http://0.0.0.0:3977");

    ServerContext ctx{runtime, std::move(state), std::move(db)};
    auto open = std::make_shared<std::atomic<int>>(0);
    for (;;) {
        auto [accept_error, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (accept_error) {
            // Out of descriptors or a connection reset before accept: keep serving.
            if (accept_error == asio::error::no_descriptors || accept_error == asio::error::no_buffer_space ||
                accept_error == asio::error::connection_aborted) {
                asio::steady_timer backoff(executor, 50ms);
                co_await backoff.async_wait(tuple_awaitable);
                continue;
            }
            co_return fail(accept_error.message());
        }
        if (open->load() >= k_max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(executor, session(std::move(socket), ctx, open), asio::detached);
    }
}

}  // namespace korvel::http_server
