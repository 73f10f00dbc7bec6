// The listener: accepts connections into the connection table, spreads them over the
// runtime's loops and runs one session coroutine per connection on its loop.
#include "http_server/connections.hpp"
#include "http_server/lan_access.hpp"
#include "http_server/server.hpp"
#include "http_server/session.hpp"

#include "http_server/log_target.hpp"
#include "platform/tcp_socket.hpp"
#include "state/product.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace korvel::http_server {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int k_accepts_per_turn = 64;

Task<void> session(std::shared_ptr<Connection> connection, ServerContext ctx, ServerLimits limits) {
    boost::system::error_code ec;
    auto peer = connection->stream.socket().remote_endpoint(ec);
    ctx.this_computer = !ec && is_this_computer(peer.address());
    auto local = connection->stream.socket().local_endpoint(ec);
    ctx.own_address = !ec && !ctx.this_computer && local.address() == peer.address();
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
    auto start_session = [&](tcp::socket socket, asio::io_context::executor_type loop) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = table->admit(std::move(socket));
        if (!connection) return;  // every place is busy with a request: closed at once
        asio::co_spawn(loop, session(std::move(connection), ctx, limits), asio::detached);
    };
    // Connections already waiting are taken at once, without a turn of the loop each: a
    // burst of them would otherwise be accepted one per turn, behind all the work the
    // earlier ones bring.
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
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
        start_session(std::move(socket), loop);
        for (int more = 0; more < k_accepts_per_turn; ++more) {
            auto next_loop = ctx.runtime.next_loop().get_executor();
            boost::system::error_code ec;
            tcp::socket waiting(next_loop);
            acceptor.accept(waiting, ec);
            if (ec) break;  // none waiting (would_block), or left to the next async_accept
            start_session(std::move(waiting), next_loop);
        }
    }
}

namespace {

// Binds the print server's port on every IPv4 interface, or on loopback only.
Status bind_listener(tcp::acceptor& acceptor, bool loopback_only) {
    const tcp::endpoint endpoint(loopback_only ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any(),
                                 k_print_server_port);
    // Windows words a taken port differently; both say what Linux says.
    if (auto ec = platform::listen_exclusively(acceptor, endpoint)) {
        return fail(ec == asio::error::address_in_use ? "Address already in use" : ec.message());
    }
    return {};
}

}  // namespace

Task<Status> start_print_server(CommandContext program) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    apply_lan_access(program.state->with([](const AppState& s) { return s.lan_access; }));
    // A change into or out of "off" closes the listener, which is then bound anew.
    auto rebind = std::make_shared<std::atomic<bool>>(false);
    on_lan_bind_change([rebind, executor, acceptor] {
        asio::post(executor, [rebind, acceptor] {
            *rebind = true;
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    });
    struct Unhook {
        ~Unhook() { on_lan_bind_change(nullptr); }
    } unhook;
    if (!program.printers) program.printers = std::make_shared<printer::PrintQueues>();
    ServerContext ctx{std::move(program)};
    for (;;) {
        *rebind = false;
        const bool loopback_only = current_lan_access().mode == db::LanAccess::off;
        if (auto bound = bind_listener(*acceptor, loopback_only); !bound) co_return bound;
        log::info(k_log, "Print server listening on http://{}:{}", loopback_only ? "127.0.0.1" : "0.0.0.0",
                  k_print_server_port);
        auto serving = serve(*acceptor, ctx);
        auto served = co_await std::move(serving);
        if (!*rebind) co_return served;
    }
}

}  // namespace korvel::http_server
