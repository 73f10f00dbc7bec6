// One queue per printer (per effective address). A job is a receipt with all its
// copies, a drawer kick or a test receipt; the jobs of a printer are sent one at a time
// in arrival order by one coroutine that owns the printer while jobs wait, so the copies
// of a receipt stay together with their pauses and no other job comes between them.
// Each job carries its own completion: every caller gets the outcome of its own job.
//
// - Bounded: a job that finds `max_waiting` jobs waiting (besides the one being sent)
//   is answered at once with queue_full and nothing is sent.
// - A time-out (connect or write) fails the job, and every job that was waiting at that
//   moment fails at once with the same text instead of waiting out a time-out of its
//   own. A job that arrives later tries the printer afresh, so a printer that comes
//   back is used again.
// - The queue keeps what it learnt of each printer for report(): its queue length, the
//   last job's outcome and time, and the last status read back.
//
// A job that finds its printer idle is sent by its caller's own coroutine; jobs that
// arrive meanwhile are sent by a worker that runs on that caller's executor. Each answer
// goes to its caller's executor. Callers' executors run one handler at a time (a loop
// of one thread, or a strand), which the transport's time-outs rely on.
// Thread-safe; the PrintQueues must be owned by a shared_ptr (workers hold one while they run).
#pragma once

#include "printer/device.hpp"
#include "printer/transport.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvel::printer {

struct PrintJob {
    int parts = 1;                                // each part on a connection of its own, with the pause between parts
    std::function<std::string(int index)> bytes;  // a part's bytes, built when its turn comes
    bool ask_status = false;                      // read the printer's status before the first part
};

struct JobOutcome {
    enum class End { done, queue_full, refused, failed };
    End end = End::done;
    std::string message;     // queue_full and refused: the text for the caller; failed: the failure text
    int failed_part = 0;     // failed: the part (from 1) that failed
    bool attempted = false;  // the job had its turn at the printer
    bool reached = false;    // the printer took the last part's connection (sent, or refused on its status)
    bool timed_out = false;  // failed on one of the transport's time-outs
    std::optional<PrinterStatus> status;  // the status read before the job

    bool paper_low() const { return status && status->paper_near_end(); }
};

struct PrinterReport {
    size_t queue_length = 0;  // jobs waiting and the one being sent
    struct LastJob {
        bool reached = false;
        std::chrono::system_clock::time_point at;
        std::string error;  // empty when the job was sent
    };
    std::optional<LastJob> last_job;
    struct StatusRead {
        PrinterStatus status;
        std::chrono::system_clock::time_point at;
    };
    std::optional<StatusRead> last_status;
};

// Sends a part for tests in place of the transport (no read-back); null: deliver().
using PrinterSend = Task<Status> (*)(std::string address, std::string bytes);

class PrintQueues : public std::enable_shared_from_this<PrintQueues> {
public:
    struct Options {
        size_t max_waiting = 64;
        std::chrono::milliseconds pause{300};
        Timeouts timeouts{};
        PrinterSend send = nullptr;
    };

    PrintQueues() : PrintQueues(Options{}) {}
    explicit PrintQueues(Options options);

    // Runs the job on the queue of the printer and completes with its outcome. A network
    // printer's queue is its effective address; a device's, its type and address.
    [[nodiscard]] Task<JobOutcome> run(PrinterTarget target, PrintJob job);
    // A network printer at `address`.
    [[nodiscard]] Task<JobOutcome> run(std::string address, PrintJob job);

    PrinterReport report(const PrinterTarget& target) const;
    PrinterReport report(std::string_view address) const;

    // The text of a queue_full answer.
    std::string busy_text() const;

private:
    // A caller's completion and the executor it resumes on.
    struct Reply {
        asio::any_io_executor executor;
        asio::any_completion_handler<void(JobOutcome)> handler;
    };
    struct Waiting {
        PrintJob job;
        Reply reply;
    };
    struct Queue {
        PrinterTarget target;
        std::string address;  // effective, or the device's address
        std::deque<Waiting> waiting;
        bool running = false;  // a worker, or a caller sending its own job, owns the printer
        bool sending = false;  // the worker is sending a job
        std::optional<PrinterReport::LastJob> last_job;
        std::optional<PrinterReport::StatusRead> last_status;
    };

    static std::string queue_key(const PrinterTarget& target);
    std::shared_ptr<Queue> queue_for(const PrinterTarget& target);
    void enqueue(const std::shared_ptr<Queue>& queue, PrintJob job, Reply reply);
    static Task<void> drain(std::shared_ptr<PrintQueues> self, std::shared_ptr<Queue> queue);
    // perform(), with a job that throws failing on its first part.
    [[nodiscard]] Task<JobOutcome> attempt(const PrinterTarget& target, PrintJob& job);
    // Records a job's outcome, answers its caller (when given) and fails the jobs that
    // wait behind a time-out; true when jobs are waiting and the worker goes on.
    bool settle(Queue& queue, const JobOutcome& outcome, std::optional<Reply> reply);
    [[nodiscard]] Task<JobOutcome> perform(const PrinterTarget& target, PrintJob& job);
    [[nodiscard]] Task<Delivery> send_part(const PrinterTarget& target, std::string bytes, bool ask_status);
    static void complete(Reply reply, JobOutcome outcome);

    Options m_options;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Queue>, std::less<>> m_queues;  // guarded by m_mutex, as is every Queue
};

}  // namespace korvel::printer
