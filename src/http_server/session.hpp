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
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace korvel::http_server {
namespace session_detail {

namespace beast = boost::beast;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// After an answer that left request bytes unread, the client gets this long to finish
// sending before the socket closes, so that it reads the answer instead of a reset.
inline constexpr auto k_linger = std::chrono::seconds(2);

inline constexpr size_t k_first_read = 8192;

// What a connection may make the server hold beyond the header (Beast's 8 KiB limit) and
// the body (k_body_limit): the read buffer, and the chunked framing of one request (chunk
// sizes, extensions, line ends and trailers together), which Beast keeps in the buffer
// until a whole line has come and would otherwise let it grow without end.
inline constexpr size_t k_read_buffer_limit = 65536;
inline constexpr size_t k_framing_limit = 8192;

// A pipelining connection is served this many requests in a row; then the loop's other
// connections have their turn.
inline constexpr unsigned k_pipelined_per_turn = 2;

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

template <class Stream>
concept WritesAtOnce = requires(Stream& stream, asio::const_buffer buffer, beast::error_code& ec) {
    stream.write_some_now(buffer, ec);
};

template <class Stream>
concept ReadsAtOnce = requires(Stream& stream, asio::mutable_buffer buffer, beast::error_code& ec) {
    stream.read_some_now(buffer, ec);
};

// After an answer, a busy client's next request comes while the loop serves its other
// connections. Looking for it once they have had their turn finds it there, where Asio's
// read would have tried at once, found nothing yet and waited for it through the loop. A
// connection whose request was not there yet (one client alone, a pause) is read the plain
// way for a while.
struct ReadAhead {
    static constexpr unsigned k_plain_after_miss = 16;
    bool now = false;    // the next read looks first, without waiting
    unsigned plain = 0;  // reads left to do the plain way
};

// Reads and parses until `done(parser)`, with the outcomes of http::async_read_header
// (done: the header) and http::async_read (done: the whole request). `framing` counts the
// bytes of the body that are not body (chunk lines, trailers): past k_framing_limit, held
// or parsed, the read ends with body_limit, as a body that is too large does.
template <class Stream, class Parser, class Done>
Task<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buffer, Parser& parser, Done done,
                                     ReadAhead& ahead, size_t* framing = nullptr) {
    for (;;) {
        if (done(parser)) co_return beast::error_code{};
        if (buffer.size() > 0) {
            beast::error_code ec;
            const size_t body_before = parser.get().body().size();
            size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (framing) {
                *framing += used - (parser.get().body().size() - body_before);
                const size_t held = ec == http::error::need_more ? buffer.size() : 0;
                if (*framing + held > k_framing_limit) co_return beast::error_code(http::error::body_limit);
            }
            if (ec && ec != http::error::need_more) co_return ec;
            if (!ec && used > 0) continue;
        }
        size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return beast::error_code(http::error::buffer_overflow);
        beast::error_code ec;
        size_t n = 0;
        bool read = false;
        if constexpr (ReadsAtOnce<Stream>) {
            if (std::exchange(ahead.now, false)) {
                n = stream.read_some_now(buffer.prepare(size), ec);
                read = ec != asio::error::would_block && ec != asio::error::try_again;
                if (!read) ahead.plain = ReadAhead::k_plain_after_miss;
            }
        }
        if (!read) std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(size), tuple_awaitable);
        buffer.commit(n);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return beast::error_code(http::error::end_of_stream);
            beast::error_code end;
            parser.put_eof(end);
            co_return end;
        }
        if (ec) co_return ec;
    }
}

// The response's start line and header fields as http::async_write sends them.
inline void write_head(const Response& response, std::string& out) {
    const unsigned version = response.version();
    const unsigned code = response.result_int();
    out.assign("HTTP/");
    out += static_cast<char>('0' + version / 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    out += static_cast<char>('0' + code / 100);
    out += static_cast<char>('0' + code / 10 % 10);
    out += static_cast<char>('0' + code % 10);
    out += ' ';
    out += response.reason();
    out += "\r\n";
    for (const auto& field : response) {
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    out += "\r\n";
}

// Sends the response; what the socket takes at once is sent there and then, in one call.
// `head` is the connection's buffer for the header, kept from one response to the next.
template <class Stream>
Task<beast::error_code> write_response(Stream& stream, const Response& response, std::string& head) {
    write_head(response, head);
    const std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(response.body())};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(whole);
    if constexpr (WritesAtOnce<Stream>) {
        beast::error_code ec;
        size_t n = stream.write_some_now(whole, ec);
        if (!ec && n == asio::buffer_size(whole)) co_return ec;
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        rest.consume(n);
    }
    auto [ec, n] = co_await asio::async_write(stream, rest, tuple_awaitable);
    co_return ec;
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
    beast::flat_buffer buffer(k_read_buffer_limit);
    std::string head;
    // Room for a whole common request at the first read: Beast reads no more than the
    // buffer's free space (512 bytes at least), and each read is a turn through the loop.
    buffer.reserve(k_first_read);
    bool unread_input = false;
    ReadAhead ahead;
    unsigned in_a_row = 0;  // requests answered since the loop last ran others
    for (bool answered = false;; answered = true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);  // the declared size is judged after the content type
        expire_after(stream, limits.read_timeout);
        if (answered && buffer.size() > 0 && ++in_a_row >= k_pipelined_per_turn) {
            in_a_row = 0;
            co_await asio::post(stream.get_executor(), asio::use_awaitable);
        } else if (buffer.size() == 0) {
            in_a_row = 0;
        }
        if constexpr (ReadsAtOnce<Stream>) {
            ahead.now = answered && ahead.plain == 0 && buffer.size() == 0;
            if (ahead.plain > 0) --ahead.plain;
            if (ahead.now) co_await asio::post(stream.get_executor(), asio::use_awaitable);
        }
        auto reading_header = read_request(
            stream, buffer, parser, [](const auto& p) { return p.is_header_done(); }, ahead);
        auto read_error = co_await std::move(reading_header);
        if (read_error) {
            if (is_protocol_error(read_error) && slot.begin_request()) {
                Response bad{http::status::bad_request, 11};
                bad.set(http::field::connection, "close");
                bad.prepare_payload();
                expire_after(stream, limits.write_timeout);
                auto writing_refusal = write_response(stream, bad, head);
                (void)co_await std::move(writing_refusal);
                slot.end_request();
                unread_input = true;
            }
            break;
        }
        const RequestHeader& header = parser.get();
        const bool wants_keep_alive = parser.keep_alive();
        Screening screening = screen_request(header, ctx);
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
                    size_t framing = 0;
                    auto reading_body = read_request(
                        stream, buffer, parser, [](const auto& p) { return p.is_done(); }, ahead, &framing);
                    body_error = co_await std::move(reading_body);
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
        auto writing = write_response(stream, response, head);
        auto write_error = co_await std::move(writing);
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
