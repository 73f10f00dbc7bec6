// One connection's request loop over any Beast stream: read a request (its header, then
// its body under the size rule), answer it, and go on while the client keeps the
// connection alive. The listener runs it on TCP streams with time-outs; the fuzzers run
// it on in-memory streams, where the time-outs do not apply.
// Slot is the connection's place in the table (connections.hpp): begin_request() once a
// whole request is read (false: the place was given away, end without answering),
// end_request() once its reply is written.
#pragma once

#include "http_server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace korvel::http_server {
namespace session_detail {

namespace beast = boost::beast;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// After an answer that left request bytes unread, the client gets this long to finish
// sending before the socket closes, so that it reads the answer instead of a reset.
inline constexpr auto k_linger = std::chrono::seconds(2);

inline constexpr size_t k_first_read = 8192;

template <class Stream>
void expire_after(Stream& stream, std::chrono::steady_clock::duration timeout) {
    if constexpr (requires { stream.expires_after(timeout); }) stream.expires_after(timeout);
}

template <class Stream>
void expire_never(Stream& stream) {
    if constexpr (requires { stream.expires_never(); }) stream.expires_never();
}

// A malformed request (as opposed to a connection that ended, failed or timed out).
inline bool is_protocol_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

inline bool body_pending(const http::request_parser<http::string_body>& parser) {
    return parser.chunked() || parser.content_length().value_or(0) > 0;
}

// A client that asked to be told before sending its body (curl does so for large ones)
// would otherwise wait out its own pause first.
inline bool expects_continue(const RequestHeader& header) {
    return header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue");
}

// Sends our FIN; when request bytes may still be on their way, reads and drops them
// for a while first, since closing with unread bytes resets the connection.
template <class Stream>
Task<void> finish(Stream& stream, bool unread_input) {
    if constexpr (requires { stream.socket(); }) {
        beast::error_code ignored;
        stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
        if (unread_input) {
            expire_after(stream, k_linger);
            std::array<char, 16384> sink;
            for (;;) {
                auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
                if (error) break;
            }
        }
    } else {
        stream.close();
    }
}

}  // namespace session_detail

template <class Stream, class Slot>
Task<void> serve_requests(Stream& stream, Slot& slot, ServerContext ctx, ServerLimits limits) {
    using namespace session_detail;
    beast::flat_buffer buffer;
    // Room for a whole common request at the first read: Beast reads no more than the
    // buffer's free space (512 bytes at least), and each read is a turn through the loop.
    buffer.reserve(k_first_read);
    bool unread_input = false;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);  // the declared size is judged after the content type
        expire_after(stream, limits.read_timeout);
        auto [read_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        if (read_error) {
            if (is_protocol_error(read_error) && slot.begin_request()) {
                Response bad{http::status::bad_request, 11};
                bad.set(http::field::connection, "close");
                bad.prepare_payload();
                expire_after(stream, limits.write_timeout);
                co_await http::async_write(stream, bad, tuple_awaitable);
                slot.end_request();
                unread_input = true;
            }
            break;
        }
        const RequestHeader& header = parser.get();
        const bool wants_keep_alive = parser.keep_alive();
        Screening screening = screen_request(header);
        std::optional<Response> early = std::move(screening.answer);
        // An unread body would be taken for the next request, so a connection whose
        // body stays unread is closed after the answer.
        bool close_after = early && (body_pending(parser) || screening.close);
        if (!early) {
            bool body_read = false;
            if (parser.content_length().value_or(0) <= k_body_limit) {
                parser.body_limit(k_body_limit);
                if (expects_continue(header) && body_pending(parser)) {
                    http::response<http::empty_body> go_on{http::status::continue_, 11};
                    expire_after(stream, limits.write_timeout);
                    auto [continue_error, continue_bytes] = co_await http::async_write(stream, go_on, tuple_awaitable);
                    if (continue_error) break;
                    expire_after(stream, limits.read_timeout);
                }
                // A request without a body is whole with its header: no read to start.
                beast::error_code body_error;
                if (!parser.is_done()) {
                    auto [read_body_error, body_bytes] =
                        co_await http::async_read(stream, buffer, parser, tuple_awaitable);
                    body_error = read_body_error;
                }
                if (!body_error) {
                    body_read = true;
                } else if (body_error != http::error::body_limit) {
                    if (!is_protocol_error(body_error)) break;  // gone or timed out: nobody to answer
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
        if (!slot.begin_request()) break;  // the place went to a newer connection meanwhile
        Response response;
        if (early) {
            response = std::move(*early);
        } else {
            // A route that takes no body ignores it, whatever its size; a running job is never cut.
            expire_never(stream);
            Request request = parser.release();
            if (close_after) request.body().clear();
            auto handling = handle_request(std::move(request), ctx);
            response = co_await std::move(handling);
        }
        response.keep_alive(wants_keep_alive && !close_after);
        expire_after(stream, limits.write_timeout);
        auto [write_error, written] = co_await http::async_write(stream, response, tuple_awaitable);
        slot.end_request();
        if (write_error) break;
        if (!response.keep_alive()) {
            unread_input = close_after;
            break;
        }
    }
    co_await finish(stream, unread_input);
}

}  // namespace korvel::http_server
