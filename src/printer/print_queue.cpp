/*
 * Takes print jobs from many callers and sends them to each printer one after another. run()
 * either claims an idle printer and sends in the caller's own coroutine, or goes through enqueue()
 * to wait for drain(), the worker. Both ways pass through attempt(), perform() and send_part(),
 * then record() for the log and settle(), which updates what is known of the printer and decides
 * whether a worker goes on. The `running` flag of a Queue marks who owns the printer. One mutex
 * guards all shared state; it is never held across a co_await or while a recorder, flush or
 * watcher runs.
 */
#include "printer/print_queue.hpp"

#include "printer/escpos.hpp"
#include "printer/log_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace korvel::printer {

// The test case leaves the switch instead of returning, so a value outside the enum also gets a
// name.
std::string_view job_kind_name(JobKind kind) {
    switch (kind) {
        case JobKind::receipt: return "receipt";
        case JobKind::drawer: return "drawer";
        case JobKind::probe: return "probe";
        case JobKind::test: break;
    }
    return "test";
}

namespace {

// A record with no copy number, no bytes and ok false, as the defaults of JobRecord leave them.
// perform() fills in those fields for parts that had their turn.
JobRecord unsent_record(const PrintJob& job, std::string message) {
    JobRecord record;
    record.time = std::chrono::system_clock::now();
    record.kind = job.kind;
    record.invoice_number = job.invoice_number;
    record.message = std::move(message);
    return record;
}

}  // namespace

PrintQueues::PrintQueues(Options options) : m_options(options) {}

// Needs no lock against workers, because each drain() holds a shared_ptr to this object. If a
// worker's reference is the last one, the flush runs on that worker's thread.
PrintQueues::~PrintQueues() {
    if (m_flush) m_flush();
}

void PrintQueues::set_recorder(std::function<void()> flush, JobRecorder recorder) {
    std::lock_guard lock(m_mutex);
    m_flush = std::move(flush);
    m_recorder = std::move(recorder);
}

void PrintQueues::set_watcher(OutcomeWatcher watcher) {
    std::lock_guard lock(m_mutex);
    m_watcher = std::move(watcher);
}

// The function is copied under the lock and called after it, so a slow flush does not hold up the
// queues.
void PrintQueues::flush_records() const {
    std::function<void()> flush;
    {
        std::lock_guard lock(m_mutex);
        flush = m_flush;
    }
    if (flush) flush();
}

// A true result obliges the caller to run probe(), since only that clears `probing`; until then
// each further claim for this printer is turned down. With `fresh` at 30 s, a printer heard of 10
// s ago is not claimed.
bool PrintQueues::claim_probe(const PrinterTarget& target, std::chrono::steady_clock::duration fresh) {
    if (target.type != ConnectionType::network) return false;
    // Must come before the lock: queue_for() takes the same mutex, which is not recursive.
    auto queue = queue_for(target);
    std::lock_guard lock(m_mutex);
    if (queue->probing) return false;
    if (queue->known_at && std::chrono::steady_clock::now() - *queue->known_at < fresh) return false;
    queue->probing = true;
    return true;
}

// Runs as an ordinary job, so it waits its turn behind receipts and can also be answered with a
// full queue.
Task<JobOutcome> PrintQueues::probe(PrinterTarget target, bool ask_status) {
    auto queue = queue_for(target);
    PrintJob job;
    job.kind = JobKind::probe;
    job.ask_status = ask_status;
    auto probing = run(std::move(target), std::move(job));
    auto outcome = co_await std::move(probing);
    std::lock_guard lock(m_mutex);
    queue->probing = false;
    // Set on failure too, so a printer that does not answer is left alone until `fresh` has passed
    // again. The steady clock keeps that age right when the wall clock is changed.
    queue->known_at = std::chrono::steady_clock::now();
    if (outcome.reached) queue->last_seen = PrinterReport::Seen{std::chrono::system_clock::now(), JobKind::probe};
    co_return outcome;
}

// Must be called without the mutex, which it takes itself to copy the recorder. Probes leave at
// once and so reach neither the log nor the recorder.
void PrintQueues::record(const PrintJob& job, JobOutcome& outcome) {
    if (job.kind == JobKind::probe) return;
    // Jobs that were answered without a turn arrive with no records; they get one here, so that
    // each logged job gives the recorder at least one line.
    if (outcome.records.empty()) outcome.records.push_back(unsent_record(job, outcome.message));
    uint64_t bytes = 0;
    uint64_t acknowledged = 0;
    // Summed over the parts that were tried: two copies of 2000 bytes, the second confirmed only
    // up to 500, log as 2500 of 4000.
    for (const auto& part : outcome.records) {
        bytes += part.bytes;
        acknowledged += part.acknowledged;
    }
    std::string result = "printed";
    if (outcome.end == JobOutcome::End::failed) {
        result = "failed on part " + std::to_string(outcome.failed_part) + ": " + outcome.message;
    } else if (outcome.end != JobOutcome::End::done) {
        result = "not sent: " + outcome.message;
    }
    const auto invoice = job.invoice_number.empty() ? std::string() : " " + mend_control_characters(job.invoice_number);
    log::info(k_log, "Print job {}{}: {}, {} of {} bytes acknowledged", job_kind_name(job.kind), invoice, result,
              acknowledged, bytes);
    JobRecorder recorder;
    {
        std::lock_guard lock(m_mutex);
        recorder = m_recorder;
    }
    if (recorder) recorder(outcome.records);
}

// Being a receipt job itself, the reprint becomes the last receipt when its turn comes. The layout
// pool is kept as a plain pointer, so it must outlive any later reprint.
Task<std::optional<PrintQueues::Reprint>> PrintQueues::reprint_last(PrinterTarget target, bool ask_status) {
    std::optional<LastReceipt> last;
    {
        std::lock_guard lock(m_mutex);
        last = m_last_receipt;
    }
    if (!last) co_return std::nullopt;
    PrintJob job;
    job.kind = JobKind::receipt;
    job.invoice_number = last->invoice_number;
    job.parts = last->parts;
    job.ask_status = ask_status;
    job.layout_pool = last->layout_pool;
    // Shares the layout function rather than copying it; the captured pointer keeps it alive even
    // if another receipt replaces m_last_receipt while this job waits.
    job.bytes = [bytes = last->bytes](int index) { return (*bytes)(index); };
    auto printing = run(std::move(target), std::move(job));
    auto outcome = co_await std::move(printing);
    co_return Reprint{last->invoice_number, last->parts, std::move(outcome)};
}

std::string PrintQueues::busy_text() const {
    return "Printer is busy: " + std::to_string(m_options.max_waiting) +
           " jobs are already waiting, try again in a moment";
}

// Whole megabytes by integer division: the default bound reads as 16 MB. Both texts read m_options
// without the lock, as it does not change after construction.
std::string PrintQueues::busy_bytes_text() const {
    return "Printer is busy: " + std::to_string(m_options.max_held_bytes / (1024 * 1024)) +
           " MB of jobs are already waiting, try again in a moment";
}

// Two addresses with the same effective address share one queue, so their jobs cannot meet at the
// printer. The type in front keeps a device's key apart from a device of another type with the
// same address.
std::string PrintQueues::queue_key(const PrinterTarget& target) {
    if (target.type == ConnectionType::network) return effective_address(target.address);
    return std::string(connection_type_name(target.type)) + ":" + target.address;
}

// Creates the queue on first use. Entries are not removed later, so what is known of a printer
// lasts as long as this object.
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

// The job and target live in this coroutine's frame, which is what lets attempt() and perform()
// take them by reference across their suspensions.
Task<JobOutcome> PrintQueues::run(PrinterTarget target, PrintJob job) {
    auto queue = queue_for(target);
    // Where the caller runs: a worker it starts runs there, and its answer comes back there.
    auto caller = co_await asio::this_coro::executor;
    bool idle = false;
    {
        // Testing and setting `running` under one lock keeps two callers from both finding the
        // printer idle.
        std::lock_guard lock(m_mutex);
        if (!queue->running) {
            idle = true;
            queue->running = true;
            queue->sending = true;
            queue->held_bytes += job.held_bytes;
        }
    }
    if (idle) {
        // Nobody has the printer: the caller sends its own job, without handing it to a
        // worker and waiting for the answer to come back.
        auto performing = attempt(target, job);
        auto outcome = co_await std::move(performing);
        record(job, outcome);
        // No Reply is passed, because this caller gets its answer from the co_return below.
        bool more = settle(*queue, job.held_bytes, outcome, std::nullopt);
        // Jobs that came in during the send need a worker now. `running` has stayed true since the
        // claim, so no second worker can start in between.
        if (more) asio::co_spawn(caller, drain(shared_from_this(), queue), asio::detached);
        co_return outcome;
    }
    // The initiation captures plain pointers only (see run_blocking on g++ 12's coroutines).
    PrintQueues* self = this;
    const std::shared_ptr<Queue>* queue_ptr = &queue;
    PrintJob* job_ptr = &job;
    const asio::any_io_executor* caller_ptr = &caller;
    // The pointers stay valid because this frame is suspended, with its locals intact, until the
    // handler is called.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(JobOutcome)>(
        [self, queue_ptr, job_ptr, caller_ptr](auto handler) {
            self->enqueue(*queue_ptr, std::move(*job_ptr), Reply{*caller_ptr, std::move(handler)});
        },
        asio::use_awaitable);
}

// Answers a refused job itself, or leaves it in the queue for a worker, which later completes the
// Reply.
void PrintQueues::enqueue(const std::shared_ptr<Queue>& queue, PrintJob job, Reply reply) {
    std::unique_lock lock(m_mutex);
    // The job being sent is not in `waiting`: with the default of 64, one can be printing and 64
    // waiting before the next is refused.
    const bool too_many = queue->waiting.size() >= m_options.max_waiting;
    if (too_many || queue->held_bytes + job.held_bytes > m_options.max_held_bytes) {
        // Released first, since record() locks the mutex again.
        lock.unlock();
        JobOutcome full;
        full.end = JobOutcome::End::queue_full;
        full.message = too_many ? busy_text() : busy_bytes_text();
        record(job, full);
        complete(std::move(reply), std::move(full));
        return;
    }
    queue->held_bytes += job.held_bytes;
    // Copied out before the reply is moved into the queue; the worker, if one is needed, runs on
    // it.
    auto caller = reply.executor;
    queue->waiting.push_back(Waiting{std::move(job), std::move(reply)});
    // The printer may have become idle since run() looked, as the lock was let go in between. Then
    // nobody would come for this job, so a worker is started here.
    if (queue->running) return;
    queue->running = true;
    lock.unlock();
    asio::co_spawn(caller, drain(shared_from_this(), queue), asio::detached);
}

// The answer goes to the caller's own executor, never run on the worker's stack.
void PrintQueues::complete(Reply reply, JobOutcome outcome) {
    auto executor = std::move(reply.executor);
    // The handler can be called once only, so it is moved into the lambda and called as an rvalue;
    // `mutable` allows that.
    asio::post(executor, [handler = std::move(reply.handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
    });
}

// An exception must not get past this point: record() and settle() would be skipped, `running`
// would stay true, and later jobs would wait for a worker that never comes.
Task<JobOutcome> PrintQueues::attempt(const PrinterTarget& target, PrintJob& job) {
    try {
        auto performing = perform(target, job);
        co_return co_await std::move(performing);
    } catch (const std::exception& e) {
        JobOutcome outcome;
        outcome.end = JobOutcome::End::failed;
        outcome.failed_part = 1;
        outcome.message = std::string("Task failed: ") + e.what();
        outcome.records.push_back(unsent_record(job, outcome.message));
        outcome.records.back().copy = 1;
        co_return outcome;
    }
}

// Called once after each attempt, by whoever owns the printer. State changes come first under the
// lock; the watcher, the caller's answer and the failed jobs behind follow without it.
bool PrintQueues::settle(Queue& queue, size_t held_bytes, const JobOutcome& outcome, std::optional<Reply> reply) {
    std::deque<Waiting> behind;
    const auto now = std::chrono::system_clock::now();
    bool more = false;
    OutcomeWatcher watcher;
    PrinterTarget target;
    {
        std::lock_guard lock(m_mutex);
        watcher = m_watcher;
        target = queue.target;
        queue.sending = false;
        // Gives back what run() or enqueue() added for this job.
        queue.held_bytes -= held_bytes;
        // Probes do not set `attempted`, so they leave the last job as it was; a status they read
        // is still kept below.
        if (outcome.attempted) {
            queue.known_at = std::chrono::steady_clock::now();
            if (outcome.reached) queue.last_seen = PrinterReport::Seen{now, outcome.kind};
            const bool sent = outcome.end == JobOutcome::End::done;
            queue.last_job = PrinterReport::LastJob{outcome.reached, now, sent ? std::string() : outcome.message};
        }
        if (outcome.status && outcome.status->answered()) {
            queue.last_status = PrinterReport::StatusRead{*outcome.status, now};
        }
        // A printer that let a time-out pass will not do better for the jobs already
        // waiting: they fail now with the same text. Later jobs try afresh.
        if (outcome.timed_out) {
            // Taking the whole deque leaves the queue empty, so `running` falls to false and a job
            // arriving from now on tries the printer itself, even while the old ones are still
            // being answered.
            behind.swap(queue.waiting);
            for (const auto& waiting : behind) queue.held_bytes -= waiting.job.held_bytes;
        }
        // Decided under the same lock that enqueue() takes. A new job is either seen here, or
        // finds `running` false and starts its own worker; it cannot slip between the two.
        more = !queue.waiting.empty();
        if (!more) queue.running = false;
    }
    if (watcher) watcher(target, outcome);
    if (reply) complete(std::move(*reply), outcome);
    if (!behind.empty()) {
        log::error(k_log, "{} waiting jobs for the printer at {} failed with the job before them", behind.size(),
                   queue.address);
    }
    // A probe may be among these: record() passes over it, but it must be completed like the rest
    // so that its claim ends.
    for (auto& waiting : behind) {
        JobOutcome failed;
        failed.end = JobOutcome::End::failed;
        failed.failed_part = 1;
        failed.message = outcome.message;
        failed.timed_out = true;
        record(waiting.job, failed);
        complete(std::move(waiting.reply), std::move(failed));
    }
    return more;
}

// Static, with `self` by value, so that the coroutine's frame keeps the object alive while it
// works. It must start with `running` set and at least one job waiting, because it takes the front
// without looking; both places that spawn it see to that.
Task<void> PrintQueues::drain(std::shared_ptr<PrintQueues> self, std::shared_ptr<Queue> queue) {
    for (bool more = true; more;) {
        std::optional<Waiting> next;
        PrinterTarget target;
        {
            std::lock_guard lock(self->m_mutex);
            // Moved into this frame, since attempt() works on the job by reference while new
            // arrivals change the deque.
            next.emplace(std::move(queue->waiting.front()));
            queue->waiting.pop_front();
            queue->sending = true;
            target = queue->target;
        }
        auto performing = self->attempt(target, next->job);
        auto outcome = co_await std::move(performing);
        self->record(next->job, outcome);
        // Comes after record(), so the job's log line is written before its caller hears the
        // outcome.
        more = self->settle(*queue, next->job.held_bytes, outcome, std::move(next->reply));
    }
}

// Sends the parts in order and stops at the first that fails: if part 2 of 3 fails, part 3 is not
// tried, and the records hold parts 1 and 2.
Task<JobOutcome> PrintQueues::perform(const PrinterTarget& target, PrintJob& job) {
    JobOutcome outcome;
    if (job.kind == JobKind::probe) {
        // Not a job: what it learns is kept by probe(), not as the last job.
        auto probing = printer::probe(target.address, job.ask_status, m_options.timeouts);
        auto delivery = co_await std::move(probing);
        outcome.kind = JobKind::probe;
        outcome.reached = delivery.reached();
        outcome.status = delivery.status;
        outcome.model = std::move(delivery.model);
        outcome.timed_out = delivery.timed_out;
        outcome.end = delivery.ok() ? JobOutcome::End::done : JobOutcome::End::failed;
        outcome.message = std::move(delivery.error);
        co_return outcome;
    }
    outcome.attempted = true;
    outcome.kind = job.kind;
    auto executor = co_await asio::this_coro::executor;
    if (job.kind == JobKind::receipt) {
        // Kept for a reprint: the receipt's layout, shared, not its bytes.
        auto bytes = std::make_shared<const std::function<std::string(int)>>(std::move(job.bytes));
        job.bytes = [bytes](int index) { return (*bytes)(index); };
        std::lock_guard lock(m_mutex);
        m_last_receipt = LastReceipt{job.invoice_number, job.parts, std::move(bytes), job.layout_pool};
    }
    // Turns the index from 0 into the copy number from 1 and takes the byte counts from the
    // delivery.
    auto part_record = [&](int index, const Delivery& delivery, std::string message) {
        JobRecord record = unsent_record(job, std::move(message));
        record.copy = index + 1;
        record.bytes = delivery.written;
        record.acknowledged = delivery.acknowledged;
        record.ok = delivery.ok();
        outcome.records.push_back(std::move(record));
    };
    for (int i = 0; i < job.parts; ++i) {
        std::string bytes;
        if (job.layout_pool) {
            // May refer to the job and `i` in place, as this coroutine stays suspended until the
            // pool has finished with them.
            auto build = [&job, i] { return job.bytes(i); };
            auto building = run_blocking(*job.layout_pool, std::move(build));
            auto built = co_await std::move(building);
            if (!built) {
                outcome.end = JobOutcome::End::failed;
                outcome.message = std::move(built.error());
                outcome.failed_part = i + 1;
                part_record(i, Delivery{}, outcome.message);
                // Set by hand, because the blank Delivery passed above does not speak of the
                // failed layout.
                outcome.records.back().ok = false;
                co_return outcome;
            }
            bytes = std::move(*built);
        } else {
            bytes = job.bytes(i);
        }
        // Only the first part asks for the status, so it is read once a job and before anything is
        // printed.
        auto sending = send_part(target, std::move(bytes), job.ask_status && i == 0);
        auto delivery = co_await std::move(sending);
        // Later parts bring no status as a rule; the test keeps them from wiping out the one read
        // with the first.
        if (delivery.status) outcome.status = delivery.status;
        outcome.reached = delivery.reached();
        if (delivery.outcome == Delivery::Outcome::refused) {
            outcome.end = JobOutcome::End::refused;
            outcome.message = std::move(delivery.error);
            // Recorded without a copy number, since the printer took the connection but none of
            // the receipt.
            outcome.records.push_back(unsent_record(job, outcome.message));
            co_return outcome;
        }
        part_record(i, delivery, delivery.ok() ? "Printed" : delivery.error);
        if (!delivery.ok()) {
            outcome.end = JobOutcome::End::failed;
            outcome.message = std::move(delivery.error);
            outcome.failed_part = i + 1;
            outcome.timed_out = delivery.timed_out;
            co_return outcome;
        }
        // Between parts only: three copies at the default 300 ms make two pauses, and the last
        // part is answered without delay.
        if (i + 1 < job.parts && m_options.pause.count() > 0) {
            asio::steady_timer pause(executor, m_options.pause);
            // as_tuple hands back a timer error as a value, which is dropped, so a wait cut short
            // does not throw out of the job.
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    co_return outcome;
}

// Picks the way out for one part: a local device, the sender given in the options, or the network
// transport. The size is noted before the bytes are moved away, as they cannot be measured
// afterwards.
Task<Delivery> PrintQueues::send_part(const PrinterTarget& target, std::string bytes, bool ask_status) {
    if (target.type != ConnectionType::network) {
        const auto size = bytes.size();
        auto delivering = deliver_to_device(target, std::move(bytes), ask_status, m_options.timeouts);
        auto delivery = co_await std::move(delivering);
        // A device's write that completed is its confirmation: it took every byte.
        if (delivery.written == 0) delivery.written = size;
        if (delivery.ok() && delivery.acknowledged == 0) delivery.acknowledged = size;
        co_return delivery;
    }
    const auto& address = target.address;
    if (m_options.send) {
        const auto size = bytes.size();
        auto sending = m_options.send(address, std::move(bytes));
        auto sent = co_await std::move(sending);
        Delivery delivery;
        if (!sent) {
            delivery.outcome = Delivery::Outcome::connect_failed;
            delivery.error = std::move(sent.error());
        } else {
            delivery.written = delivery.acknowledged = size;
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

// Looks the printer up without creating a queue, so asking about one that was never used gives an
// empty report. The values are copied under the lock and form one consistent picture.
PrinterReport PrintQueues::report(const PrinterTarget& target) const {
    auto key = queue_key(target);
    std::lock_guard lock(m_mutex);
    PrinterReport report;
    auto found = m_queues.find(key);
    if (found == m_queues.end()) return report;
    const auto& queue = *found->second;
    // Three jobs waiting behind one being sent give 4. Between two jobs of a worker `sending` is
    // briefly false, and only the waiting ones count.
    report.queue_length = queue.waiting.size() + (queue.sending ? 1 : 0);
    report.last_job = queue.last_job;
    report.last_status = queue.last_status;
    report.last_seen = queue.last_seen;
    return report;
}

}  // namespace korvel::printer
