/*
 * Keeps the open connections in two lists of raw pointers, so the table keeps none of them alive,
 * while each connection keeps the table alive. admit adds to the waiting list, begin_request and
 * end_request move the node between the lists, and the destructor takes it out. m_listed and
 * m_busy tell which list m_node belongs to, and they change only under the table's mutex.
 */
#include "http_server/connections.hpp"

#include <boost/asio/post.hpp>

namespace korvel::http_server {

Connection::Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ConnectionTable> table)
    : stream(std::move(socket)), m_table(std::move(table)) {}

Connection::~Connection() {
    std::lock_guard guard(m_table->m_mutex);
    // A connection that was refused or replaced is in neither list, and its node must not be
    // erased again.
    if (m_listed) (m_busy ? m_table->m_busy : m_table->m_waiting).erase(m_node);
}

bool Connection::begin_request() {
    std::lock_guard guard(m_table->m_mutex);
    if (!m_listed) return false;
    // splice moves the node itself, so m_node stays valid and now belongs to the busy list.
    if (!m_busy) m_table->m_busy.splice(m_table->m_busy.end(), m_table->m_waiting, m_node);
    m_busy = true;
    return true;
}

void Connection::end_request() {
    std::lock_guard guard(m_table->m_mutex);
    if (!m_listed || !m_busy) return;
    m_table->m_waiting.splice(m_table->m_waiting.end(), m_table->m_busy, m_node);
    m_busy = false;
}

std::shared_ptr<Connection> ConnectionTable::admit(boost::asio::ip::tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket), shared_from_this());
    std::shared_ptr<Connection> replaced;
    std::shared_ptr<Connection> refused;  // released after the lock: its destructor takes it
    {
        std::lock_guard guard(m_mutex);
        if (m_waiting.size() + m_busy.size() >= m_capacity) {
            if (m_waiting.empty()) {
                refused = std::move(connection);
            } else {
                Connection* oldest = m_waiting.front();
                m_waiting.pop_front();
                // Cleared under the same lock as the removal, so a later begin_request returns
                // false and the destructor leaves m_node alone.
                oldest->m_listed = false;
                replaced = oldest->weak_from_this().lock();  // null when it is closing anyway
            }
        }
        if (connection) {
            connection->m_node = m_waiting.insert(m_waiting.end(), connection.get());
            connection->m_listed = true;
        }
    }
    if (replaced) {
        // Its session owns the stream: close it there, so the pending read ends.
        auto close = [replaced] { replaced->stream.close(); };
        boost::asio::post(replaced->stream.get_executor(), std::move(close));
    }
    return connection;
}

size_t ConnectionTable::size() const {
    std::lock_guard guard(m_mutex);
    return m_waiting.size() + m_busy.size();
}

}  // namespace korvel::http_server
