// A ticket lock: waiters are served strictly in the order in which they arrived.
// Meant for short critical sections (copying or setting a few fields); a waiter
// sleeps on the atomic rather than spinning. Satisfies BasicLockable.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvel {

class FifoLock {
public:
    void lock() noexcept {
        const uint32_t ticket = m_next.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t serving = m_serving.load(std::memory_order_acquire); serving != ticket;
             serving = m_serving.load(std::memory_order_acquire)) {
            m_serving.wait(serving, std::memory_order_acquire);
        }
    }

    void unlock() noexcept {
        m_serving.fetch_add(1, std::memory_order_release);
        m_serving.notify_all();
    }

    // Tickets handed out so far (holders and waiters included); lets tests order their arrivals.
    uint32_t tickets_issued() const noexcept { return m_next.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> m_next{0};
    std::atomic<uint32_t> m_serving{0};
};

}  // namespace korvel
