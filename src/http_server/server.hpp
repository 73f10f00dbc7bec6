// The print server: the local HTTP API on 0.0.0.0:3977.
//
// handle_request() is the whole request pipeline without sockets (cross-origin policy,
// preflight, routing, body rules, endpoint) so that tests and fuzzers call it directly;
// the listener reads a request's header, screens it with screen_request(), reads the
// body under the size limit and hands the request to handle_request().
// Every handler copies what it needs from AppState and releases the lock before any
// printer, database or image work.
#pragma once

#include "app/app_state.hpp"
#include "database/store.hpp"
#include "runtime/runtime.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>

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
};

enum class Route { none, print_receipt, print_status, print_qr, pair, cash_drawer };

struct Screening {
    std::optional<Response> answer;  // answered at once: refusal, preflight, unknown route
    Route route = Route::none;
    bool json_body = false;          // the endpoint decodes a JSON body
};

// The checks that need only the header, in their order: origin, preflight, route,
// content type, declared body size.
Screening screen_request(const RequestHeader& header);

// A plain-text refusal carrying the cross-origin headers for this request.
Response refusal(const RequestHeader& header, http::status status, std::string_view text);

// The whole pipeline for a request whose body has been read.
Task<Response> handle_request(Request request, ServerContext ctx);

// Binds 0.0.0.0:3977 and serves until the process ends; returns only with an error.
Task<Status> start_print_server(Runtime& runtime, SharedState state, db::DbHandle db);

}  // namespace korvel::http_server
