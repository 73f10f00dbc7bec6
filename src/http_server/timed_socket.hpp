// A TCP socket with one deadline for whatever operation is pending on it: the stream of
// the server's connections. Moving the deadline is a store, not a timer call: the timer
// is armed once, and when it fires before the deadline then in force it is armed again
// for that deadline (only a deadline earlier than the armed one re-arms it at once). A connection that reads and
// answers within its limits therefore costs no timer work per request. A deadline that passes closes the socket, which
// ends the pending operation with an error. Used on one thread at a time: the socket's executor is a loop of one thread
// or a strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace korvel::http_server {

class TimedSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using Clock = std::chrono::steady_clock;

    // The socket is made non-blocking here, which its first asynchronous operation would
    // otherwise do: write_some_now() then returns would_block instead of waiting.
    explicit TimedSocket(boost::asio::ip::tcp::socket socket) : m_state(std::make_shared<State>(std::move(socket))) {
        boost::system::error_code ignored;
        m_state->socket.non_blocking(true, ignored);
    }
    ~TimedSocket() { close(); }
    TimedSocket(const TimedSocket&) = delete;
    TimedSocket& operator=(const TimedSocket&) = delete;

    executor_type get_executor() { return m_state->socket.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return m_state->socket; }

    void expires_after(Clock::duration limit) {
        m_state->deadline = Clock::now() + limit;
        if (!m_state->armed || m_state->deadline < m_state->armed_for) arm(m_state);
    }
    // A timer already armed stays so, and then finds no deadline.
    void expires_never() { m_state->deadline = Clock::time_point::max(); }

    void close() {
        boost::system::error_code ignored;
        m_state->socket.close(ignored);
        m_state->timer.cancel();
    }

    // What the socket takes at once, without a turn through the loop; would_block when it
    // takes nothing now. No deadline applies: it never waits.
    template <class Buffers>
    size_t write_some_now(const Buffers& buffers, boost::system::error_code& ec) {
        return m_state->socket.write_some(buffers, ec);
    }

    // What has arrived, without waiting; would_block when nothing has.
    template <class Buffers>
    size_t read_some_now(const Buffers& buffers, boost::system::error_code& ec) {
        return m_state->socket.read_some(buffers, ec);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return m_state->socket.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return m_state->socket.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    struct State {
        explicit State(boost::asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
        boost::asio::ip::tcp::socket socket;
        boost::asio::steady_timer timer;
        Clock::time_point deadline = Clock::time_point::max();
        bool armed = false;
        Clock::time_point armed_for;  // the expiry of the pending wait
        unsigned wait = 0;            // the pending wait; a replaced one finds a newer number
    };

    // The wait holds the state, so a socket closed and gone meanwhile is never reached.
    static void arm(const std::shared_ptr<State>& state) {
        state->armed = true;
        state->armed_for = state->deadline;
        state->timer.expires_at(state->deadline);  // cancels a pending wait
        state->timer.async_wait([state, wait = ++state->wait](const boost::system::error_code& ec) {
            if (wait != state->wait) return;
            state->armed = false;
            if (ec || state->deadline == Clock::time_point::max()) return;
            if (Clock::now() < state->deadline) {
                arm(state);
                return;
            }
            boost::system::error_code ignored;
            state->socket.close(ignored);
        });
    }

    std::shared_ptr<State> m_state;
};

}  // namespace korvel::http_server
