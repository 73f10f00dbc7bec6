// The asynchronous runtime: event loops, each run by a thread of its own (servers,
// request handlers, commands, printer I/O, timers), and a separate pool for blocking
// jobs (every database job after start-up). A loop is one thread, so what runs on it
// needs no lock or strand against itself, and work handed along it never wakes another
// thread. Coroutines await blocking jobs with run_blocking(); a job that throws
// completes as "Task failed: <what>".
// Thread-safe; destroying the Runtime stops both and joins their threads.
#pragma once

#include "runtime/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvel {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
public:
    // io_threads loops, each run by a thread of its own; with none, one loop that the
    // caller runs itself. The program runs one: the work on a loop is short and never
    // blocks, and a second loop cost more in hand-overs between threads (wake-ups, the
    // printer's answers posted across) than it gained on a till's few cores.
    explicit Runtime(unsigned io_threads = 1, unsigned blocking_threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first loop: start-up, commands, timers and whatever has no loop of its own.
    asio::io_context& io() { return *m_loops.front(); }
    // The loops in turn, to spread connections over the threads.
    asio::io_context& next_loop();
    asio::thread_pool& blocking_pool() { return m_blocking; }

    // Starts a coroutine on the runtime and forgets it.
    void spawn(Task<void> task);

    // Runs a coroutine on the runtime and waits for its value on the calling thread
    // (for one-shot commands and tests; never call it from a runtime worker).
    template <class T>
    T block_on(Task<T> task) {
        return asio::co_spawn(io(), std::move(task), asio::use_future).get();
    }

    // Stops the workers; pending work is dropped.
    void stop();

private:
    std::vector<std::unique_ptr<asio::io_context>> m_loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::atomic<size_t> m_next_loop{0};
    asio::thread_pool m_blocking;
    std::vector<std::thread> m_threads;
};

namespace detail {

template <class R>
[[nodiscard]] Result<R> invoke_catching(auto& fn) {
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const std::exception& e) {
        return fail(std::string("Task failed: ") + e.what());
    } catch (...) {
        return fail("Task failed: the job ended abnormally");
    }
}

}  // namespace detail

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own executor
// with fn's value, or with "Task failed: ..." when fn threw. The job stays in this
// frame; Asio is handed only its address.
//
// g++ 12 fault, for every coroutine in this code base: a temporary closure or
// aggregate (a type with an implicit move constructor) created inside a co_await
// expression is relocated bitwise, which corrupts captured strings and shared
// pointers. Name such an object before the co_await:
//     auto job = [db, config] { save(db, config); };
//     co_await run_blocking(pool, std::move(job));
template <class F, class R = std::invoke_result_t<F&>>
[[nodiscard]] Task<Result<R>> run_blocking(asio::thread_pool& pool, F fn) {
    F* job = &fn;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<R>)>(
        [&pool, job](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [job, handler = std::move(handler), work = std::move(work)]() mutable {
                auto result = detail::invoke_catching<R>(*job);
                auto ex = work.get_executor();
                asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace korvel
