// A fast fake network printer for the benchmarks: accepts connections on 127.0.0.1,
// reads each one to its end on one thread of its own, and records per job the byte
// count and the time the last bytes arrived (steady clock, comparable with the
// caller's own time stamps).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Job {
    size_t bytes = 0;
    Clock::time_point last_byte;
};

class Sink {
public:
    explicit Sink(uint16_t port = 0)
        : m_acceptor(m_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~Sink() {
        m_io.stop();
        m_thread.join();
    }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    // The next finished job, or nothing after the time-out.
    std::optional<Job> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, timeout, [this] { return !m_jobs.empty(); })) return std::nullopt;
        Job job = m_jobs.front();
        m_jobs.pop_front();
        return job;
    }

    size_t jobs_done() {
        std::lock_guard lock(m_mutex);
        return m_done;
    }
    size_t bytes_done() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    // Forget the queue of finished jobs (counts stay); for callers that only count.
    void keep_no_queue() {
        std::lock_guard lock(m_mutex);
        m_queue = false;
        m_jobs.clear();
    }

private:
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        std::array<char, 65536> buffer;
        Job job;
    };

    void accept() {
        auto connection = std::make_shared<Connection>(m_io);
        m_acceptor.async_accept(connection->socket, [this, connection](boost::system::error_code ec) {
            if (!ec) read(connection);
            accept();
        });
    }

    void read(std::shared_ptr<Connection> c) {
        c->socket.async_read_some(asio::buffer(c->buffer), [this, c](boost::system::error_code ec, size_t n) {
            if (n > 0) {
                c->job.bytes += n;
                c->job.last_byte = Clock::now();
            }
            if (!ec) return read(c);
            std::lock_guard lock(m_mutex);
            ++m_done;
            m_bytes += c->job.bytes;
            if (m_queue) m_jobs.push_back(c->job);
            m_ready.notify_one();
        });
    }

    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;  // guarded by m_mutex
    size_t m_done = 0;       // guarded by m_mutex
    size_t m_bytes = 0;      // guarded by m_mutex
    bool m_queue = true;     // guarded by m_mutex
};

}  // namespace bench
