// One connection's request loop over any Beast stream: read a request's header, screen
// it, read its body under the size rule, answer it, and go on while the client keeps the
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
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvel::http_server {
namespace session_detail {

namespace beast = boost::beast;
using RequestParser = http::request_parser<http::string_body>;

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

inline bool would_block(const beast::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

inline bool body_pending(const RequestParser& parser) {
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

// The stream as Beast's synchronous reads see it: it looks at the socket once, when `look`
// says so (missed: nothing had come), and otherwise has nothing, so that the read parses
// only what the buffer holds. An asynchronous read completes through the loop, a turn
// each, even when the bytes are already there; this way only what must wait does.
template <class Stream>
struct AtOnce {
    Stream& stream;
    bool look = false;
    bool missed = false;

    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        if constexpr (ReadsAtOnce<Stream>) {
            if (std::exchange(look, false)) {
                const size_t n = stream.read_some_now(buffers, ec);
                missed = would_block(ec);
                return n;
            }
        }
        ec = asio::error::would_block;
        return 0;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
};

// The read buffer as a body's read sees it: counts what arrives, and refuses to take in
// more once the bytes that are not body (chunk lines and trailers, parsed or held until
// their line is whole) pass k_framing_limit. Beast reports the refusal as a full buffer.
class FramingBuffer {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    FramingBuffer(beast::flat_buffer& buffer, const RequestParser& parser)
        : m_buffer(buffer), m_parser(parser), m_arrived(buffer.size()) {}

    size_t size() const { return m_buffer.size(); }
    size_t max_size() const { return m_buffer.max_size(); }
    size_t capacity() const { return m_buffer.capacity(); }
    const_buffers_type data() const { return m_buffer.data(); }
    void consume(size_t n) { m_buffer.consume(n); }
    void commit(size_t n) {
        m_arrived += n;
        m_buffer.commit(n);
    }
    mutable_buffers_type prepare(size_t n) {
        if (m_arrived - m_parser.get().body().size() > k_framing_limit) throw std::length_error("framing");
        return m_buffer.prepare(n);
    }
    // The framing parsed so far.
    size_t framing() const { return m_arrived - m_buffer.size() - m_parser.get().body().size(); }

private:
    beast::flat_buffer& m_buffer;
    const RequestParser& m_parser;
    size_t m_arrived;  // every byte of this request's body part, framing and body
};

// After an answer, a busy client's next request comes while the loop serves its other
// connections. Looking for it once they have had their turn finds it there, where Asio's
// read would have tried at once, found nothing yet and waited for it through the loop. A
// connection whose request was not there yet (one client alone, a pause) is read the plain
// way for a while. A pipelining connection gives the others their turn every
// k_pipelined_per_turn requests.
struct Turns {
    static constexpr unsigned k_plain_after_miss = 16;
    unsigned plain = 0;     // reads left to do the plain way
    unsigned in_a_row = 0;  // requests answered since the loop last ran others

    struct Next {
        bool look = false;   // the header read looks at the socket first
        bool yield = false;  // after the loop's other connections
    };
    template <class Stream>
    Next next(const beast::flat_buffer& buffer, bool answered) {
        const bool waiting = buffer.size() > 0;
        Next next;
        next.look = ReadsAtOnce<Stream> && answered && plain == 0 && !waiting;
        if (ReadsAtOnce<Stream> && plain > 0) --plain;
        next.yield = next.look || (answered && waiting && ++in_a_row >= k_pipelined_per_turn);
        if (next.yield || !waiting) in_a_row = 0;
        return next;
    }
};

// Reads the header, or with `body` the whole request: what has come (and with `look`
// what the socket has at once), then Beast's asynchronous read for the rest.
template <class Stream, class Buffer>
Task<beast::error_code> read_part(Stream& stream, Buffer& buffer, RequestParser& parser, bool body, bool look,
                                  Turns* turns = nullptr) {
    AtOnce<Stream> now{stream, look};
    beast::error_code ec;
    body ? http::read(now, buffer, parser, ec) : http::read_header(now, buffer, parser, ec);
    if (turns && now.missed) turns->plain = Turns::k_plain_after_miss;
    if (!would_block(ec)) co_return ec;
    if (body) {
        std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    } else {
        std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    }
    co_return ec;
}

// The body, with its framing bounded as a body's size is: past the limit the read ends
// with body_limit.
template <class Stream>
Task<beast::error_code> read_body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    FramingBuffer framed(buffer, parser);
    auto reading = read_part(stream, framed, parser, true, false);
    auto ec = co_await std::move(reading);
    if (ec == http::error::buffer_overflow || framed.framing() > k_framing_limit) ec = http::error::body_limit;
    co_return ec;
}

// The response's start line and header fields as Beast's serializer gives them (a test
// holds the two to the same bytes). The serializer hands them out as a dozen small pieces
// through three layers of views: walking those cost a status answer a fifth more of the
// program's own instructions and about a tenth of its CPU time.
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
        if (ec && !would_block(ec)) co_return ec;
        rest.consume(n);
    }
    auto [ec, n] = co_await asio::async_write(stream, rest, tuple_awaitable);
    co_return ec;
}

// A request past its header.
struct Reading {
    std::optional<Response> answer;  // given at once (refusal, preflight, unknown route, body refused), or the route's
    bool close_after = false;        // the body stays unread: the connection ends after the answer
};

// Screens the header, then reads the body if the request goes on; nothing when the client
// is gone or timed out.
template <class Stream>
Task<std::optional<Reading>> read_rest(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                       std::string& head, const ServerContext& ctx, const ServerLimits& limits) {
    const RequestHeader& header = parser.get();
    Screening screening = screen_request(header, ctx);
    // An unread body would be taken for the next request, so a connection whose body
    // stays unread is closed after the answer.
    if (screening.answer) co_return Reading{std::move(screening.answer), body_pending(parser) || screening.close};
    if (parser.content_length().value_or(0) <= k_body_limit) {
        parser.body_limit(k_body_limit);
        if (expects_continue(header) && body_pending(parser)) {
            const Response go_on{http::status::continue_, 11};
            expire_after(stream, limits.write_timeout);
            auto writing = write_response(stream, go_on, head);
            if (co_await std::move(writing)) co_return std::nullopt;
            expire_after(stream, limits.read_timeout);
        }
        // A request without a body is whole with its header: no read to start.
        beast::error_code ec;
        if (!parser.is_done()) {
            auto reading = read_body(stream, buffer, parser);
            ec = co_await std::move(reading);
        }
        if (!ec) co_return Reading{};
        if (ec != http::error::body_limit) {
            if (!is_protocol_error(ec)) co_return std::nullopt;  // gone or timed out: nobody to answer
            co_return Reading{
                refusal(header, http::status::bad_request, "Failed to buffer the request body: " + ec.message()), true};
        }
    }
    if (!screening.json_body) co_return Reading{std::nullopt, true};
    co_return Reading{
        refusal(header, http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"),
        true};
}

// Answers a request that is not HTTP, unless its place went to a newer connection
// meanwhile; true when it did.
template <class Stream, class Slot>
Task<bool> refuse_malformed(Stream& stream, Slot& slot, std::string& head, const ServerLimits& limits) {
    if (!slot.begin_request()) co_return false;
    Response bad{http::status::bad_request, 11};
    bad.set(http::field::connection, "close");
    bad.prepare_payload();
    expire_after(stream, limits.write_timeout);
    auto writing = write_response(stream, bad, head);
    (void)co_await std::move(writing);
    slot.end_request();
    co_return true;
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
    // Room for a whole common request at the first read: Beast reads no more than the
    // buffer's free space (512 bytes at least), and each read is a turn through the loop.
    buffer.reserve(k_first_read);
    std::string head;  // the responses' header, kept from one to the next
    Turns turns;
    bool unread_input = false;
    for (bool answered = false;; answered = true) {
        RequestParser parser;
        parser.body_limit(boost::none);  // the declared size is judged after the content type
        expire_after(stream, limits.read_timeout);
        const auto next = turns.next<Stream>(buffer, answered);
        if (next.yield) co_await asio::post(stream.get_executor(), asio::use_awaitable);
        auto reading_header = read_part(stream, buffer, parser, false, next.look, &turns);
        if (auto read_error = co_await std::move(reading_header)) {
            if (is_protocol_error(read_error)) {
                auto refusing = refuse_malformed(stream, slot, head, limits);
                unread_input = co_await std::move(refusing);
            }
            break;
        }
        const bool wants_keep_alive = parser.keep_alive();
        auto reading_rest = read_rest(stream, buffer, parser, head, ctx, limits);
        auto reading = co_await std::move(reading_rest);
        if (!reading || !slot.begin_request()) break;  // gone, or the place went to a newer connection
        if (!reading->answer) {
            // A route that takes no body ignores it, whatever its size; a running job is never cut.
            expire_never(stream);
            Request request = parser.release();
            if (reading->close_after) request.body().clear();
            auto handling = handle_request(std::move(request), ctx);
            reading->answer = co_await std::move(handling);
        }
        Response& response = *reading->answer;
        response.keep_alive(wants_keep_alive && !reading->close_after);
        expire_after(stream, limits.write_timeout);
        auto writing = write_response(stream, response, head);
        auto write_error = co_await std::move(writing);
        slot.end_request();
        if (write_error) break;
        if (!response.keep_alive()) {
            unread_input = reading->close_after;
            break;
        }
    }
    co_await finish(stream, unread_input);
}

}  // namespace korvel::http_server
