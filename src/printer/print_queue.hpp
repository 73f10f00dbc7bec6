// One queue per printer (per effective address). A job is a receipt with all its
// copies, a drawer kick or a test receipt; the jobs of a printer are sent one at a time
// in arrival order by one coroutine that owns the printer while jobs wait, so the copies
// of a receipt stay together with their pauses and no other job comes between them.
// Each job carries its own completion: every caller gets the outcome of its own job.
//
// - Bounded: a job that finds `max_waiting` jobs waiting (besides the one being sent),
//   or that would take what the queue holds past `max_held_bytes` (each job says what
//   it holds: its request), is answered at once with queue_full and nothing is sent.
//   A job's bytes are built when its turn comes, on the blocking pool when it asks, so
//   a waiting job holds its request only, never its laid-out copies.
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
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::printer {

// A probe prints nothing: it connects to learn that the printer is there (never logged).
enum class JobKind { receipt, drawer, test, probe };
std::string_view job_kind_name(JobKind kind);  // "receipt", "drawer", "test", "probe"

struct PrintJob {
    JobKind kind = JobKind::test;
    std::string invoice_number;                   // receipts: for the job log
    int parts = 1;                                // each part on a connection of its own, with the pause between parts
    std::function<std::string(int index)> bytes;  // a part's bytes, built when its turn comes
    bool ask_status = false;                      // read the printer's status before the first part
    size_t held_bytes = 0;                        // what the job holds while it waits, against the byte bound
    asio::thread_pool* layout_pool = nullptr;     // build the parts there (a large receipt); null: in place
};

// One line of the job log: a part (copy) that had its turn at the printer, or a job that
// never had one (refused on its status, the queue full, failed with the job before it).
struct JobRecord {
    std::chrono::system_clock::time_point time;
    JobKind kind = JobKind::test;
    std::string invoice_number;  // receipts only
    std::optional<int> copy;     // the part, from 1; absent for a job that sent nothing
    uint64_t bytes = 0;          // the part's bytes
    uint64_t acknowledged = 0;   // of them, those the printer confirmed
    bool ok = false;
    std::string message;  // "Printed", or why not
};

// Receives the records of each job as it ends, on the thread that ended it; it must not
// block (the program's hands them to the blocking pool).
using JobRecorder = std::function<void(std::vector<JobRecord>)>;

struct JobOutcome {
    enum class End { done, queue_full, refused, failed };
    End end = End::done;
    JobKind kind = JobKind::test;
    std::string message;     // queue_full and refused: the text for the caller; failed: the failure text
    int failed_part = 0;     // failed: the part (from 1) that failed
    bool attempted = false;  // the job had its turn at the printer
    bool reached = false;    // the printer took the last part's connection (sent, or refused on its status)
    bool timed_out = false;  // failed on one of the transport's time-outs
    std::optional<PrinterStatus> status;  // the status read before the job
    std::vector<JobRecord> records;       // for the job log
    std::optional<std::string> model;     // a probe's: the model name the printer told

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
    struct Seen {
        std::chrono::system_clock::time_point at;
        JobKind by;  // a probe, or the kind of job
    };
    std::optional<Seen> last_seen;  // the printer last took a connection
};

// Sends a part for tests in place of the transport (no read-back); null: deliver().
using PrinterSend = Task<Status> (*)(std::string address, std::string bytes);

class PrintQueues : public std::enable_shared_from_this<PrintQueues> {
public:
    struct Options {
        size_t max_waiting = 64;
        size_t max_held_bytes = 16 * 1024 * 1024;
        std::chrono::milliseconds pause{300};
        Timeouts timeouts{};
        PrinterSend send = nullptr;
    };

    PrintQueues() : PrintQueues(Options{}) {}
    explicit PrintQueues(Options options);
    // Writes what the recorder still holds back (the program's end).
    ~PrintQueues();
    PrintQueues(const PrintQueues&) = delete;
    PrintQueues& operator=(const PrintQueues&) = delete;

    // Runs the job on the queue of the printer and completes with its outcome. A network
    // printer's queue is its effective address; a device's, its type and address.
    [[nodiscard]] Task<JobOutcome> run(PrinterTarget target, PrintJob job);
    // A network printer at `address`.
    [[nodiscard]] Task<JobOutcome> run(std::string address, PrintJob job);

    PrinterReport report(const PrinterTarget& target) const;
    PrinterReport report(std::string_view address) const;

    // Claims a probe of the printer when none is under way and the last knowledge of it
    // (a job's end or a probe's) is older than `fresh`, or there is none; the claimant
    // then runs probe(). Never blocks.
    // Only network printers are probed.
    bool claim_probe(const PrinterTarget& target, std::chrono::steady_clock::duration fresh);
    // A probe through the printer's queue, so that it never meets a job; ends the claim.
    [[nodiscard]] Task<JobOutcome> probe(PrinterTarget target, bool ask_status);

    // Where the outcome of every job goes (the job log); each ends with one INFO line too.
    // `flush` writes what the recorder holds back; flush_records() calls it (blocking).
    void set_recorder(std::function<void()> flush, JobRecorder recorder);
    void flush_records() const;

    // Told of the end of every job that had its turn at a printer and of every probe, on
    // the thread that ended it, before the job's caller is answered; it must not block.
    // Jobs answered at once (a full queue, or failed with a time-out of the job before
    // them) are not told: they never reached the printer.
    using OutcomeWatcher = std::function<void(const PrinterTarget& target, const JobOutcome& outcome)>;
    void set_watcher(OutcomeWatcher watcher);

    // Sends the last receipt that had its turn (any printer) again, every copy laid out
    // anew as it was, to `target`. Nothing when there was none since the start.
    struct Reprint {
        std::string invoice_number;
        int copies = 0;
        JobOutcome outcome;
    };
    [[nodiscard]] Task<std::optional<Reprint>> reprint_last(PrinterTarget target, bool ask_status);

    // The texts of a queue_full answer: too many jobs, or too many bytes waiting.
    std::string busy_text() const;
    std::string busy_bytes_text() const;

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
        bool running = false;   // a worker, or a caller sending its own job, owns the printer
        bool sending = false;   // the worker is sending a job
        size_t held_bytes = 0;  // of the jobs waiting and the one being sent
        std::optional<PrinterReport::LastJob> last_job;
        std::optional<PrinterReport::StatusRead> last_status;
        std::optional<PrinterReport::Seen> last_seen;
        std::optional<std::chrono::steady_clock::time_point> known_at;  // a job's end or a probe's
        bool probing = false;                                           // a probe is claimed or under way
    };

    static std::string queue_key(const PrinterTarget& target);
    std::shared_ptr<Queue> queue_for(const PrinterTarget& target);
    void enqueue(const std::shared_ptr<Queue>& queue, PrintJob job, Reply reply);
    static Task<void> drain(std::shared_ptr<PrintQueues> self, std::shared_ptr<Queue> queue);
    // perform(), with a job that throws failing on its first part.
    [[nodiscard]] Task<JobOutcome> attempt(const PrinterTarget& target, PrintJob& job);
    // Records a job's outcome, answers its caller (when given) and fails the jobs that
    // wait behind a time-out; true when jobs are waiting and the worker goes on.
    bool settle(Queue& queue, size_t held_bytes, const JobOutcome& outcome, std::optional<Reply> reply);
    [[nodiscard]] Task<JobOutcome> perform(const PrinterTarget& target, PrintJob& job);
    [[nodiscard]] Task<Delivery> send_part(const PrinterTarget& target, std::string bytes, bool ask_status);
    static void complete(Reply reply, JobOutcome outcome);
    // The job's INFO line and its records to the recorder.
    void record(const PrintJob& job, JobOutcome& outcome);

    struct LastReceipt {
        std::string invoice_number;
        int parts = 0;
        std::shared_ptr<const std::function<std::string(int)>> bytes;
        asio::thread_pool* layout_pool = nullptr;
    };

    Options m_options;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Queue>, std::less<>> m_queues;  // guarded by m_mutex, as is every Queue
    JobRecorder m_recorder;                                               // guarded by m_mutex
    std::function<void()> m_flush;                                        // guarded by m_mutex
    OutcomeWatcher m_watcher;                                             // guarded by m_mutex
    std::optional<LastReceipt> m_last_receipt;                            // guarded by m_mutex
};

}  // namespace korvel::printer
