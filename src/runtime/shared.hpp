// Shared<T>: a value reached only through with(fn), which runs fn under a FifoLock.
// Callers copy or set fields inside fn and never do I/O there, so the lock is held
// for nanoseconds and waiters are served in arrival order.
#pragma once

#include "runtime/fifo_lock.hpp"

#include <mutex>
#include <utility>

namespace korvel {

template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T value) : m_value(std::move(value)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard guard(m_lock);
        return std::forward<F>(fn)(m_value);
    }

    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard guard(m_lock);
        return std::forward<F>(fn)(static_cast<const T&>(m_value));
    }

    // A copy of the whole value, taken under the lock.
    T snapshot() const {
        return with([](const T& v) { return v; });
    }

    FifoLock& lock_for_tests() { return m_lock; }

private:
    mutable FifoLock m_lock;
    T m_value;  // guarded by m_lock
};

}  // namespace korvel
