// What the systems do differently with the program's TCP sockets, so that their callers
// use Asio's sockets alone: how a listener keeps its port to itself, how a connection
// out is opened, and how a connect starts without a turn through the event loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::platform {

// Opens `acceptor`, binds it to `endpoint` and listens, so that no other program can take
// the port while it is held and a restart can bind it again at once (Linux: SO_REUSEADDR;
// Windows: SO_EXCLUSIVEADDRUSE, as its SO_REUSEADDR would let another process take the
// port). A port that another program holds fails as address_in_use on both.
boost::system::error_code listen_exclusively(boost::asio::ip::tcp::acceptor& acceptor,
                                             const boost::asio::ip::tcp::endpoint& endpoint);

// Opens `socket` for a connection out: non-blocking, with a kernel send buffer of
// `send_buffer` bytes, and on Linux kept from any child process.
boost::system::error_code open_connection(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                                          int send_buffer);

// How a connect started by start_connect() stands.
enum class ConnectStart {
    connected,    // the connection stands
    failed,       // ec says why
    in_progress,  // started: the socket becomes writable when it is decided (its error then says how)
    not_started,  // this system connects through async_connect only (Windows' ConnectEx)
};

// Starts connecting an open non-blocking `socket` without waiting. A printer on this
// machine or on the shop's network has usually answered by the time it returns.
ConnectStart start_connect(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
                           boost::system::error_code& ec);

}  // namespace korvel::platform
