#include "printer/print_queue.hpp"

#include "runtime/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace korvel::printer {

PrintQueues::PrintQueues(Options options) : m_options(options) {}

std::string PrintQueues::busy_text() const {
    return "Printer is busy: " + std::to_string(m_options.max_waiting) +
           " jobs are already waiting, try again in a moment";
}

std::string PrintQueues::queue_key(const PrinterTarget& target) {
    if (target.type == ConnectionType::network) return effective_address(target.address);
    return std::string(connection_type_name(target.type)) + ":" + target.address;
}

std::shared_ptr<PrintQueues::Queue> PrintQueues::queue_for(const PrinterTarget& target) {
    std::lock_guard lock(m_mutex);
    auto& queue = m_queues[queue_key(target)];
    if (!queue) {
        queue = std::make_shared<Queue>();
        queue->address = target_name(target);
    }
    // The latest settings of the device (a serial line's rate) go with the next job.
    queue->target = target;
    return queue;
}

Task<JobOutcome> PrintQueues::run(std::string address, PrintJob job) {
    PrinterTarget target;
    target.address = std::move(address);
    auto running = run(std::move(target), std::move(job));
    co_return co_await std::move(running);
}

Task<JobOutcome> PrintQueues::run(PrinterTarget target, PrintJob job) {
    auto queue = queue_for(target);
    // Where the caller runs: a worker it starts runs there, and its answer comes back there.
    auto caller = co_await asio::this_coro::executor;
    bool idle = false;
    {
        std::lock_guard lock(m_mutex);
        if (!queue->running) {
            idle = true;
            queue->running = true;
            queue->sending = true;
        }
    }
    if (idle) {
        // Nobody has the printer: the caller sends its own job, without handing it to a
        // worker and waiting for the answer to come back.
        auto performing = attempt(target, job);
        auto outcome = co_await std::move(performing);
        bool more = settle(*queue, outcome, std::nullopt);
        if (more) asio::co_spawn(caller, drain(shared_from_this(), queue), asio::detached);
        co_return outcome;
    }
    // The initiation captures plain pointers only (see run_blocking on g++ 12's coroutines).
    PrintQueues* self = this;
    const std::shared_ptr<Queue>* queue_ptr = &queue;
    PrintJob* job_ptr = &job;
    const asio::any_io_executor* caller_ptr = &caller;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(JobOutcome)>(
        [self, queue_ptr, job_ptr, caller_ptr](auto handler) {
            self->enqueue(*queue_ptr, std::move(*job_ptr), Reply{*caller_ptr, std::move(handler)});
        },
        asio::use_awaitable);
}

void PrintQueues::enqueue(const std::shared_ptr<Queue>& queue, PrintJob job, Reply reply) {
    std::unique_lock lock(m_mutex);
    if (queue->waiting.size() >= m_options.max_waiting) {
        lock.unlock();
        JobOutcome full;
        full.end = JobOutcome::End::queue_full;
        full.message = busy_text();
        complete(std::move(reply), std::move(full));
        return;
    }
    auto caller = reply.executor;
    queue->waiting.push_back(Waiting{std::move(job), std::move(reply)});
    if (queue->running) return;
    queue->running = true;
    lock.unlock();
    asio::co_spawn(caller, drain(shared_from_this(), queue), asio::detached);
}

// The answer goes to the caller's own executor, never run on the worker's stack.
void PrintQueues::complete(Reply reply, JobOutcome outcome) {
    auto executor = std::move(reply.executor);
    asio::post(executor, [handler = std::move(reply.handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
    });
}

Task<JobOutcome> PrintQueues::attempt(const PrinterTarget& target, PrintJob& job) {
    try {
        auto performing = perform(target, job);
        co_return co_await std::move(performing);
    } catch (const std::exception& e) {
        JobOutcome outcome;
        outcome.end = JobOutcome::End::failed;
        outcome.failed_part = 1;
        outcome.message = std::string("Task failed: ") + e.what();
        co_return outcome;
    }
}

bool PrintQueues::settle(Queue& queue, const JobOutcome& outcome, std::optional<Reply> reply) {
    std::deque<Waiting> behind;
    const auto now = std::chrono::system_clock::now();
    bool more = false;
    {
        std::lock_guard lock(m_mutex);
        queue.sending = false;
        if (outcome.attempted) {
            const bool sent = outcome.end == JobOutcome::End::done;
            queue.last_job = PrinterReport::LastJob{outcome.reached, now, sent ? std::string() : outcome.message};
        }
        if (outcome.status && outcome.status->answered()) {
            queue.last_status = PrinterReport::StatusRead{*outcome.status, now};
        }
        // A printer that let a time-out pass will not do better for the jobs already
        // waiting: they fail now with the same text. Later jobs try afresh.
        if (outcome.timed_out) behind.swap(queue.waiting);
        more = !queue.waiting.empty();
        if (!more) queue.running = false;
    }
    if (reply) complete(std::move(*reply), outcome);
    if (!behind.empty()) {
        log::error(log::Target::thermal, "{} waiting jobs for the printer at {} failed with the job before them",
                   behind.size(), queue.address);
    }
    for (auto& waiting : behind) {
        JobOutcome failed;
        failed.end = JobOutcome::End::failed;
        failed.failed_part = 1;
        failed.message = outcome.message;
        failed.timed_out = true;
        complete(std::move(waiting.reply), std::move(failed));
    }
    return more;
}

Task<void> PrintQueues::drain(std::shared_ptr<PrintQueues> self, std::shared_ptr<Queue> queue) {
    for (bool more = true; more;) {
        std::optional<Waiting> next;
        PrinterTarget target;
        {
            std::lock_guard lock(self->m_mutex);
            next.emplace(std::move(queue->waiting.front()));
            queue->waiting.pop_front();
            queue->sending = true;
            target = queue->target;
        }
        auto performing = self->attempt(target, next->job);
        auto outcome = co_await std::move(performing);
        more = self->settle(*queue, outcome, std::move(next->reply));
    }
}

Task<JobOutcome> PrintQueues::perform(const PrinterTarget& target, PrintJob& job) {
    JobOutcome outcome;
    outcome.attempted = true;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < job.parts; ++i) {
        auto bytes = job.bytes(i);
        auto sending = send_part(target, std::move(bytes), job.ask_status && i == 0);
        auto delivery = co_await std::move(sending);
        if (delivery.status) outcome.status = delivery.status;
        outcome.reached = delivery.reached();
        if (delivery.outcome == Delivery::Outcome::refused) {
            outcome.end = JobOutcome::End::refused;
            outcome.message = std::move(delivery.error);
            co_return outcome;
        }
        if (!delivery.ok()) {
            outcome.end = JobOutcome::End::failed;
            outcome.message = std::move(delivery.error);
            outcome.failed_part = i + 1;
            outcome.timed_out = delivery.timed_out;
            co_return outcome;
        }
        if (i + 1 < job.parts && m_options.pause.count() > 0) {
            asio::steady_timer pause(executor, m_options.pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    co_return outcome;
}

Task<Delivery> PrintQueues::send_part(const PrinterTarget& target, std::string bytes, bool ask_status) {
    if (target.type != ConnectionType::network) {
        auto delivering = deliver_to_device(target, std::move(bytes), ask_status, m_options.timeouts);
        co_return co_await std::move(delivering);
    }
    const auto& address = target.address;
    if (m_options.send) {
        auto sending = m_options.send(address, std::move(bytes));
        auto sent = co_await std::move(sending);
        Delivery delivery;
        if (!sent) {
            delivery.outcome = Delivery::Outcome::connect_failed;
            delivery.error = std::move(sent.error());
        }
        co_return delivery;
    }
    auto delivering = deliver(address, std::move(bytes), ask_status, m_options.timeouts);
    co_return co_await std::move(delivering);
}

PrinterReport PrintQueues::report(std::string_view address) const {
    PrinterTarget target;
    target.address = std::string(address);
    return report(target);
}

PrinterReport PrintQueues::report(const PrinterTarget& target) const {
    auto key = queue_key(target);
    std::lock_guard lock(m_mutex);
    PrinterReport report;
    auto found = m_queues.find(key);
    if (found == m_queues.end()) return report;
    const auto& queue = *found->second;
    report.queue_length = queue.waiting.size() + (queue.sending ? 1 : 0);
    report.last_job = queue.last_job;
    report.last_status = queue.last_status;
    return report;
}

}  // namespace korvel::printer
