// The print server: the local HTTP API on 0.0.0.0:3977.
//
// handle_request() is the whole request pipeline without sockets (cross-origin policy,
// preflight, routing, body rules, endpoint) so that tests and fuzzers call it directly;
// the listener reads a request's header, screens it with screen_request(), reads the
// body under the size limit and hands the request to handle_request().
// Every handler copies what it needs from AppState and releases the lock before any
// printer, database or image work.
// Connection hygiene (ServerLimits): a client gets read_timeout to send a whole request,
// and an idle keep-alive connection is closed after the same time; once a request has
// been read it runs to its end however long the printer takes. At most max_connections
// are open: a new one takes the place of the one that has waited longest for its next
// request, or is closed at once when every connection is busy with a request.
// Nothing is logged per connection.
#pragma once

#include "database/store.hpp"
#include "printer/print_queue.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace korvel::http_server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using RequestHeader = http::request_header<>;

inline constexpr size_t k_body_limit = 2'097'152;

struct ServerContext {
    Runtime& runtime;
    SharedState state;
    db::DbHandle db;  // empty when the database did not open
    // The printers' queues, shared with the desktop commands; without them nothing prints.
    std::shared_ptr<printer::PrintQueues> printers = nullptr;
    // The peer is this computer (loopback): the LAN access mode does not apply to it.
    bool this_computer = true;
    // The peer is one of the till's own addresses (a connection from the till to itself by
    // its LAN address, as the status window's QR image is loaded).
    bool own_address = false;
    // The request came from this computer (a loopback peer); set per connection.
    bool from_this_computer = false;
};

struct ServerLimits {
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    size_t max_connections = 512;
};

struct Route;  // an endpoint with its path, method and body rule

struct Screening {
    std::optional<Response> answer;  // answered at once: refusal, preflight, unknown route
    const Route* route = nullptr;    // the endpoint, when not answered at once
    bool json_body = false;          // the endpoint decodes a JSON body
    bool close = false;              // the connection cannot go on after the answer
};

// The checks that need only the header, in their order: one Host and one Origin at most,
// Host (host_check.hpp), body framing, LAN access "off" (lan_access.hpp), origin,
// preflight, device key, route, content type, declared body size. The LAN access mode
// applies only to requests from other computers (this_computer false); the pairing QR image
// is also given without the key to a peer at one of the till's own addresses (own_address).
Screening screen_request(const RequestHeader& header, bool this_computer = true, bool own_address = false);

// A plain-text refusal carrying the cross-origin headers for this request.
Response refusal(const RequestHeader& header, http::status status, std::string_view text);

// The whole pipeline for a request whose body has been read.
[[nodiscard]] Task<Response> handle_request(Request request, ServerContext ctx);

// Serves connections from a listening acceptor until accepting fails for good.
[[nodiscard]] Task<Status> serve(asio::ip::tcp::acceptor& acceptor, ServerContext ctx, ServerLimits limits = {});

// Binds 0.0.0.0:3977 and serves until the process ends; returns only with an error.
[[nodiscard]] Task<Status> start_print_server(Runtime& runtime, SharedState state, db::DbHandle db,
                                              std::shared_ptr<printer::PrintQueues> printers);

}  // namespace korvel::http_server
