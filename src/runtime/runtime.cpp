#include "runtime/runtime.hpp"

#include <boost/asio/detached.hpp>

namespace korvel {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : m_work(asio::make_work_guard(m_io)), m_blocking(blocking_threads) {
    m_threads.reserve(io_threads);
    for (unsigned i = 0; i < io_threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) { asio::co_spawn(m_io, std::move(task), asio::detached); }

void Runtime::stop() {
    m_work.reset();
    m_io.stop();
    for (auto& t : m_threads) {
        if (t.joinable()) t.join();
    }
    m_threads.clear();
    m_blocking.stop();
    m_blocking.join();
}

}  // namespace korvel
