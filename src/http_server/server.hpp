// The print server's listener: the local HTTP API on 0.0.0.0:3977.
//
// It reads a request's header, screens it with screen_request(), reads the body under the
// size limit and hands the request to handle_request() (router.hpp).
// Connection hygiene (ServerLimits): a client gets read_timeout to send a whole request,
// and an idle keep-alive connection is closed after the same time; once a request has
// been read it runs to its end however long the printer takes. At most max_connections
// are open: a new one takes the place of the one that has waited longest for its next
// request, or is closed at once when every connection is busy with a request.
// Nothing is logged per connection.
#pragma once

#include "http_server/router.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace korvel::http_server {

struct ServerLimits {
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    size_t max_connections = 512;
};

// Serves connections from a listening acceptor until accepting fails for good.
[[nodiscard]] Task<Status> serve(asio::ip::tcp::acceptor& acceptor, ServerContext ctx, ServerLimits limits = {});

// Binds 0.0.0.0:3977 and serves the context's requests until the process ends; returns
// only with an error.
[[nodiscard]] Task<Status> start_print_server(CommandContext ctx);

}  // namespace korvel::http_server
