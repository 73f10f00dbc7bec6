#include "runtime/runtime.hpp"

#include <boost/asio/detached.hpp>

#include <algorithm>

namespace korvel {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads) : m_blocking(blocking_threads) {
    const unsigned loops = std::max(io_threads, 1u);
    m_loops.reserve(loops);
    m_work.reserve(loops);
    m_threads.reserve(loops);
    for (unsigned i = 0; i < loops; ++i) {
        // One thread per loop: Asio may then skip the wake-ups it needs between threads.
        m_loops.push_back(std::make_unique<asio::io_context>(1));
        m_work.push_back(asio::make_work_guard(*m_loops.back()));
    }
    // With no io threads the caller runs the one loop itself (fuzzers, tests).
    if (io_threads == 0) return;
    for (auto& loop : m_loops) m_threads.emplace_back([&loop = *loop] { loop.run(); });
}

asio::io_context& Runtime::next_loop() {
    return *m_loops[m_next_loop.fetch_add(1, std::memory_order_relaxed) % m_loops.size()];
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) { asio::co_spawn(io(), std::move(task), asio::detached); }

void Runtime::stop() {
    for (auto& work : m_work) work.reset();
    for (auto& loop : m_loops) loop->stop();
    for (auto& t : m_threads) {
        if (t.joinable()) t.join();
    }
    m_threads.clear();
    m_blocking.stop();
    m_blocking.join();
}

}  // namespace korvel
