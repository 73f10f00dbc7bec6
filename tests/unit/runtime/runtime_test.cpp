/*
 * Checks that a job handed to the blocking pool runs off the event loop, that its result or
 * exception comes back to the awaiting coroutine, and that the loops keep to their own threads.
 * The RunBlocking tests each drive coroutines to their end with block_on. The last test works on
 * the loops directly by posting to them.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace korvel {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntime) {
    Runtime runtime(1, 1);
    // The closure is a temporary that lives until this full expression ends, and block_on returns
    // within it, so the coroutine can use the captures by reference across its suspension.
    auto result = runtime.block_on([&]() -> Task<std::pair<bool, bool>> {
        auto caller = std::this_thread::get_id();
        auto job_thread = co_await run_blocking(runtime.blocking_pool(), [] { return std::this_thread::get_id(); });
        auto resumed = std::this_thread::get_id();
        co_return std::pair{job_thread.value() != caller, resumed == caller};
    }());
    EXPECT_TRUE(result.first) << "the job ran on the runtime worker";
    EXPECT_TRUE(result.second) << "the coroutine did not resume on its runtime worker";
}

// Captured strings and shared pointers travel intact (run under ASan).
TEST(RunBlocking, CarriesCapturedObjects) {
    Runtime runtime(1, 1);
    auto shared = std::make_shared<std::string>("a shared text that does not fit in place");
    auto value = runtime.block_on([&]() -> Task<Result<std::string>> {
        std::string small = "short";
        auto job = [small, shared] { return small + "/" + *shared; };
        co_return co_await run_blocking(runtime.blocking_pool(), std::move(job));
    }());
    EXPECT_EQ(value, Result<std::string>("short/" + *shared));
    // Only the local pointer is left, so neither the job nor the coroutine frame still holds a
    // copy once block_on has returned.
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(RunBlocking, ReturnsTheValue) {
    Runtime runtime(1, 1);
    auto value = runtime.block_on(run_blocking(runtime.blocking_pool(), [] { return 42; }));
    EXPECT_EQ(value, Result<int>(42));
}

TEST(RunBlocking, AThrowingJobCompletesAsTaskFailed) {
    Runtime runtime(1, 1);
    auto thrown =
        runtime.block_on(run_blocking(runtime.blocking_pool(), []() -> int { throw std::runtime_error("boom"); }));
    EXPECT_EQ(thrown, Result<int>(fail("Task failed: boom")));
    // An int is no std::exception and has no message to quote, so only the prefix is checked.
    auto strange = runtime.block_on(run_blocking(runtime.blocking_pool(), [] { throw 7; }));
    ASSERT_FALSE(strange);
    EXPECT_TRUE(strange.error().starts_with("Task failed: "));
}

// Each loop is one thread; the listener takes them in turn. With no io threads the
// caller runs the one loop (the fuzzers do).
TEST(Runtime, LoopsEachRunOnAThreadOfTheirOwn) {
    Runtime runtime(2, 1);
    auto& first = runtime.next_loop();
    auto& second = runtime.next_loop();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(&runtime.next_loop(), &first);
    // The future makes get() wait until the loop's thread has run the posted function.
    auto thread_of = [](asio::io_context& loop) {
        return asio::post(loop, asio::use_future([] { return std::this_thread::get_id(); })).get();
    };
    EXPECT_NE(thread_of(first), thread_of(second));
    EXPECT_EQ(thread_of(first), thread_of(first));

    Runtime callers(0, 1);
    bool ran = false;
    asio::post(callers.io(), [&] { ran = true; });
    // run_one reports how many handlers it ran; 1 shows that the post was still waiting for the
    // calling thread.
    EXPECT_EQ(callers.io().run_one(), 1u) << "a runtime thread took the caller's work";
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace korvel
