#include "runtime/fifo_lock.hpp"
#include "runtime/shared.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// Waiters that queue up one after another while the lock is held get it in that order.
TEST(FifoLock, ServesWaitersInArrivalOrder) {
    constexpr int k_waiters = 8;
    for (int round = 0; round < 20; ++round) {
        Shared<std::vector<int>> order;
        auto& lock = order.lock_for_tests();
        lock.lock();  // the holder
        std::vector<std::thread> threads;
        for (int i = 0; i < k_waiters; ++i) {
            uint32_t before = lock.tickets_issued();
            threads.emplace_back([&order, i] { order.with([i](std::vector<int>& v) { v.push_back(i); }); });
            // Wait until this waiter has taken its ticket before the next one starts.
            while (lock.tickets_issued() == before) std::this_thread::yield();
        }
        lock.unlock();
        for (auto& t : threads) t.join();
        std::vector<int> expected;
        for (int i = 0; i < k_waiters; ++i) expected.push_back(i);
        ASSERT_EQ(order.snapshot(), expected) << "round " << round;
    }
}

TEST(FifoLock, ExcludesUnderContention) {
    Shared<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) counter.with([](long& c) { ++c; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.snapshot(), 80000);
}

}  // namespace
}  // namespace korvel
