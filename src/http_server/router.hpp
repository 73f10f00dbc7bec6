// The print server's router: the routes table and the request pipeline without sockets.
//
// handle_request() is the whole pipeline for a request that has been read (cross-origin
// policy, preflight, routing, body rules, endpoint), so that tests and fuzzers call it
// directly; screen_request() is its first part, the checks that need only the header,
// which the listener (server.hpp) runs before it reads any body.
// Every handler copies what it needs from AppState and releases the lock before any
// printer, database or image work.
#pragma once

#include "state/command_context.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel::http_server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using RequestHeader = http::request_header<>;

inline constexpr size_t k_body_limit = 2'097'152;

// A request's context: the program's (the commands take it as it is) and what the
// listener learnt of the connection's peer. Without printers' queues nothing prints.
struct ServerContext : CommandContext {
    // The peer is this computer (loopback): the LAN access mode does not apply to it.
    bool this_computer = true;
    // The peer is one of the till's own addresses (a connection from the till to itself by
    // its LAN address, as the status window's QR image is loaded).
    bool own_address = false;
    // The request came from this computer (a loopback peer); set per connection.
    bool from_this_computer = false;
};

struct Route;  // an endpoint with its path, method and body rule

struct Screening {
    std::optional<Response> answer;  // answered at once: refusal, preflight, unknown route
    const Route* route = nullptr;    // the endpoint, when not answered at once
    bool json_body = false;          // the endpoint decodes a JSON body
    bool close = false;              // the connection cannot go on after the answer
};

// The checks that need only the header, in their order: one Host and one Origin at most,
// Host (host_check.hpp, with the context's allowed host names), body framing, LAN access
// "off" (lan_access.hpp), origin, preflight, device key, route, content type, declared
// body size. The LAN access mode applies only to requests from other computers
// (this_computer false); the pairing QR image is also given without the key to a peer at
// one of the till's own addresses (own_address).
Screening screen_request(const RequestHeader& header, const ServerContext& ctx);

// A plain-text refusal carrying the cross-origin headers for this request.
Response refusal(const RequestHeader& header, http::status status, std::string_view text);

// The whole pipeline for a request whose body has been read.
[[nodiscard]] Task<Response> handle_request(Request request, ServerContext ctx);

}  // namespace korvel::http_server
