// The open connections of the print server and the cap on their number.
//
// A connection is either waiting (from its accept, or from its last reply, until a whole
// request has been read) or busy (from then until its reply is written). A full table
// admits a new connection in the place of the one that has waited longest, which is
// closed on its own executor; when every connection is busy the new one is refused.
// A busy connection is never closed from here, so a running print job is never cut.
// Thread-safe; each Connection is used by its own session, on its socket's loop.
#pragma once

#include "http_server/timed_socket.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace korvel::http_server {

class ConnectionTable;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ConnectionTable> table);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A whole request has been read: from now on the connection is not taken for another.
    // False when it was taken meanwhile; the session then ends without answering.
    bool begin_request();
    // The reply is written: waiting again, now the most recent waiter.
    void end_request();

    TimedSocket stream;

private:
    friend class ConnectionTable;
    std::shared_ptr<ConnectionTable> m_table;
    std::list<Connection*>::iterator m_node;  // guarded by the table's mutex
    bool m_listed = false;                    // guarded by the table's mutex
    bool m_busy = false;                      // guarded by the table's mutex
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    explicit ConnectionTable(size_t capacity) : m_capacity(capacity) {}

    // The new connection, or null when the table is full of busy connections (the
    // socket is then closed). The connection it replaces is closed asynchronously.
    std::shared_ptr<Connection> admit(boost::asio::ip::tcp::socket socket);

    size_t size() const;

private:
    friend class Connection;
    mutable std::mutex m_mutex;
    const size_t m_capacity;
    std::list<Connection*> m_waiting;  // guarded by m_mutex; the longest waiting first
    std::list<Connection*> m_busy;     // guarded by m_mutex
};

}  // namespace korvel::http_server
