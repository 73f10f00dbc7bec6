// The sockets' platform facts, the same on both systems: a port held is refused to a second
// listener as "in use", a connection out is non-blocking with its small send buffer, and a
// connect stands, fails or is left to Asio as the system does it.
#include "platform/tcp_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace korvel::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const tcp::endpoint k_any_loopback_port{asio::ip::address_v4::loopback(), 0};

TEST(TcpSocket, AHeldPortIsRefusedToASecondListenerAsInUse) {
    asio::io_context io;
    tcp::acceptor first(io);
    ASSERT_FALSE(listen_exclusively(first, k_any_loopback_port));
    const auto held = first.local_endpoint();
    tcp::acceptor second(io);
    EXPECT_EQ(listen_exclusively(second, held), asio::error::address_in_use);
    first.close();
    // Once it is let go, a listener takes it again at once.
    tcp::acceptor again(io);
    EXPECT_FALSE(listen_exclusively(again, held));
}

TEST(TcpSocket, AConnectionOutIsNonBlockingWithItsSendBuffer) {
    asio::io_context io;
    tcp::acceptor listener(io);
    ASSERT_FALSE(listen_exclusively(listener, k_any_loopback_port));
    tcp::acceptor gone(io);
    ASSERT_FALSE(listen_exclusively(gone, k_any_loopback_port));
    const auto refused_at = gone.local_endpoint();
    gone.close();

    struct Case {
        tcp::endpoint to;
        bool reaches;
    };
    const Case cases[] = {{listener.local_endpoint(), true}, {refused_at, false}};
    for (const auto& c : cases) {
        tcp::socket socket(io);
        ASSERT_FALSE(open_connection(socket, tcp::v4(), 32 * 1024));
        EXPECT_TRUE(socket.non_blocking());
        asio::socket_base::send_buffer_size size;
        socket.get_option(size);
        EXPECT_GE(size.value(), 32 * 1024);
        EXPECT_LE(size.value(), 2 * 32 * 1024) << "the system's default would be far larger";

        boost::system::error_code ec;
        auto started = start_connect(socket, c.to, ec);
        if (started == ConnectStart::not_started || started == ConnectStart::in_progress) {
            socket.non_blocking(false);
            if (started == ConnectStart::not_started) {
                socket.connect(c.to, ec);
            } else {
                socket.wait(tcp::socket::wait_write);
                asio::detail::socket_option::integer<BOOST_ASIO_OS_DEF(SOL_SOCKET), SO_ERROR> error;
                socket.get_option(error);
                ec.assign(error.value(), asio::error::get_system_category());
            }
        } else {
            EXPECT_EQ(started == ConnectStart::connected, !ec);
        }
        if (c.reaches) {
            EXPECT_FALSE(ec) << ec.message();
        } else {
            EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
        }
    }
}

}  // namespace
}  // namespace korvel::platform
