// The listener: accepts connections into the connection table, spreads them over the
// runtime's loops and runs one session coroutine per connection on its loop.
#include "http_server/connections.hpp"
#include "http_server/host_check.hpp"
#include "http_server/server.hpp"
#include "http_server/session.hpp"

#include "runtime/log.hpp"
#include "state/product.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvel::http_server {
namespace {

using tcp = asio::ip::tcp;
using log::Target;
using namespace std::chrono_literals;

Task<void> session(std::shared_ptr<Connection> connection, ServerContext ctx, ServerLimits limits) {
    boost::system::error_code ec;
    auto peer = connection->stream.socket().remote_endpoint(ec);
    ctx.from_this_computer = !ec && peer.address().is_loopback();
    auto serving = serve_requests(connection->stream, *connection, std::move(ctx), limits);
    co_await std::move(serving);
}

// Errors of accept() that concern one connection or a passing shortage, not the
// listener: keep serving after a short pause.
bool is_passing(const boost::system::error_code& ec) {
    return ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
           ec != asio::error::invalid_argument && ec != asio::error::not_socket;
}

}  // namespace

Task<Status> serve(tcp::acceptor& acceptor, ServerContext ctx, ServerLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    auto table = std::make_shared<ConnectionTable>(limits.max_connections);
    for (;;) {
        auto loop = ctx.runtime.next_loop().get_executor();
        auto [accept_error, socket] = co_await acceptor.async_accept(loop, session_detail::tuple_awaitable);
        if (accept_error) {
            if (!is_passing(accept_error)) co_return fail(accept_error.message());
            // Out of descriptors, or a connection that failed before it was accepted.
            asio::steady_timer backoff(executor, 50ms);
            co_await backoff.async_wait(session_detail::tuple_awaitable);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = table->admit(std::move(socket));
        if (!connection) continue;  // every place is busy with a request: closed at once
        asio::co_spawn(loop, session(std::move(connection), ctx, limits), asio::detached);
    }
}

Task<Status> start_print_server(Runtime& runtime, SharedState state, db::DbHandle db,
                                std::shared_ptr<printer::PrintQueues> printers) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), k_print_server_port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
    // Windows' SO_REUSEADDR would let a second process take the port from this one.
    if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
#ifdef _WIN32
    // Another program holding the port exclusively is refused as "access denied"; both say what
    // Linux says.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) co_return fail("Address already in use");
#endif
    if (ec) co_return fail(ec.message());
    set_allowed_host_names(state->with([](const AppState& s) { return s.allowed_host_names; }));
    log::info(Target::http_server, "Print server listening on http://0.0.0.0:{}", k_print_server_port);

    if (!printers) printers = std::make_shared<printer::PrintQueues>();
    ServerContext ctx{runtime, std::move(state), std::move(db), std::move(printers)};
    auto serving = serve(acceptor, std::move(ctx));
    co_return co_await std::move(serving);
}

}  // namespace korvel::http_server
