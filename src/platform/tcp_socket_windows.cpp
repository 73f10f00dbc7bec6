#include "platform/tcp_socket.hpp"

#include <boost/asio/error.hpp>

#include <winsock2.h>

namespace korvel::platform {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::system::error_code listen_exclusively(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Windows' SO_REUSEADDR would let a second process take the port from this one.
    if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Another program holding the port exclusively is refused as "access denied".
    if (ec == asio::error::access_denied) ec = asio::error::address_in_use;
    return ec;
}

boost::system::error_code open_connection(tcp::socket& socket, const tcp& protocol, int send_buffer) {
    boost::system::error_code ec;
    socket.open(protocol, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) socket.set_option(asio::socket_base::send_buffer_size(send_buffer), ec);
    return ec;
}

// ConnectEx, behind async_connect, takes only a socket that has not started connecting.
ConnectStart start_connect(tcp::socket&, const tcp::endpoint&, boost::system::error_code&) {
    return ConnectStart::not_started;
}

}  // namespace korvel::platform
