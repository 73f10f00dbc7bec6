#include "platform/tcp_socket.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::system::error_code system_error(int err) {
    return boost::system::error_code(err, asio::error::get_system_category());
}

}  // namespace

boost::system::error_code listen_exclusively(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Linux keeps a bound port from other programs by itself; this only lets a restart
    // bind while the last run's connections wait out TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

boost::system::error_code open_connection(tcp::socket& socket, const tcp& protocol, int send_buffer) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return system_error(errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0) {
        const int err = errno;
        ::close(fd);
        return system_error(err);
    }
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    // Already so since socket(); this tells Asio, whose writes then answer would_block.
    socket.non_blocking(true, ec);
    return ec;
}

ConnectStart start_connect(tcp::socket& socket, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
    const int fd = socket.native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return ConnectStart::connected;
    if (errno != EINPROGRESS && errno != EINTR) {
        ec = system_error(errno);
        return ConnectStart::failed;
    }
    // On loopback and a near network the handshake is over by now: no wait, no turn of the loop.
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1) return ConnectStart::in_progress;
    if (ready.revents == POLLOUT) return ConnectStart::connected;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return ConnectStart::connected;
    ec = system_error(error);
    return ConnectStart::failed;
}

}  // namespace korvel::platform
