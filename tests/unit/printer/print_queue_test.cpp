// The transport's time-outs and status read-back, and the per-printer queue, against
// printers on 127.0.0.1 with short time-outs: one that never answers a connection, one
// that stops reading, and one that records each connection (and answers status
// requests as told).
#include "printer/print_queue.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::printer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short, so that the failing cases end soon. The expected error texts name these 300 ms and must
// change along with them.
constexpr Timeouts k_short{.connect = 300ms, .write_progress = 300ms, .status_answer = 200ms};

// Binds to port 0, so the system picks a free port, which port_of reads back. Returns the socket,
// which the caller must close, or -1 when bind or listen fails.
int listening_socket(int backlog, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen, as accepted sockets take their buffer size from the listener.
    if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Listens, never accepts, and fills its own listen queue: further connects hang.
class Unreachable {
public:
    // The connects do not block, and each gets 200 ms to finish. One that finishes has taken a
    // place in the queue, so another is tried, up to 64. The first one still pending shows that
    // the queue is full; it is stored before the check, so the destructor closes it too.
    Unreachable() : m_listener(listening_socket(0)) {
        for (int i = 0; i < 64; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_of(m_listener));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{fd, POLLOUT, 0};
            m_fillers.push_back(fd);
            if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
        }
    }
    ~Unreachable() {
        for (int fd : m_fillers) ::close(fd);
        ::close(m_listener);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_of(m_listener)); }

private:
    int m_listener;
    std::vector<int> m_fillers;
};

// Accepts connections one at a time. Each is either read to its end and recorded
// (answering DLE EOT n with answers[n] when given) or, with `stall`, kept unread.
class Sink {
public:
    // The thread starts in the body, when all members, the mutex among them, exist. A stalling
    // sink asks for a small receive buffer, so that a sender is stopped sooner.
    explicit Sink(std::map<int, uint8_t> answers = {}, bool stall = false)
        : m_listener(listening_socket(16, stall ? 4096 : 0)), m_answers(std::move(answers)), m_stall(stall) {
        m_thread = std::thread([this] { serve(); });
    }
    // The shutdown makes the waiting accept fail, which ends serve and lets the join return. The
    // listener is closed after that, when the thread no longer uses it, and m_held can then be
    // read without a lock. A connection being read keeps the join waiting until its other end
    // closes.
    ~Sink() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        for (int fd : m_held) ::close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_of(m_listener)); }

    // Returns a copy made under the lock. After a time-out it can hold fewer than count entries,
    // so callers check the size or the content.
    std::vector<std::string> wait_jobs(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_jobs.size() >= count; });
        return m_jobs;
    }

private:
    // Runs on the sink's own thread until accept fails. A connection is recorded once reading it
    // ends, so one entry holds the bytes of one connection, and the entries keep the order of
    // accepting.
    void serve() {
        for (;;) {
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            if (m_stall) {
                // Left open and unread: the receive window fills up, and the sender can write no
                // more without being told of an error.
                m_held.push_back(fd);
                continue;
            }
            std::string data;
            size_t scan = 0;
            char chunk[65536];
            for (;;) {
                auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                data.append(chunk, static_cast<size_t>(n));
                // Finds each request once, as scan moves past its three bytes. When a chunk ends
                // in 10 04 and the number is still to come, the loop stops with scan unchanged,
                // and the next chunk completes the request.
                for (size_t at; (at = data.find("\x10\x04", scan)) != std::string::npos && at + 2 < data.size();) {
                    scan = at + 3;
                    if (auto answer = m_answers.find(data[at + 2]); answer != m_answers.end()) {
                        ::send(fd, &answer->second, 1, MSG_NOSIGNAL);
                    }
                }
            }
            ::close(fd);
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(data));
            m_changed.notify_all();
        }
    }

    int m_listener;
    std::map<int, uint8_t> m_answers;
    bool m_stall;
    std::vector<int> m_held;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_jobs;  // guarded by m_mutex
    std::thread m_thread;
};

// Runs one delivery on the runtime's threads and blocks the test until it ends, so it must not be
// called from one of those threads.
Delivery deliver_now(Runtime& runtime, std::string address, std::string bytes, bool ask_status,
                     Timeouts timeouts = k_short) {
    auto strand = asio::make_strand(runtime.io());
    return asio::co_spawn(strand, deliver(std::move(address), std::move(bytes), ask_status, timeouts), asio::use_future)
        .get();
}

TEST(Transport, AConnectThatHangsEndsAtTheTimeOut) {
    Runtime runtime(1, 1);
    Unreachable printer;
    auto started = Clock::now();
    auto delivery = deliver_now(runtime, printer.address(), "x", false);
    auto took = Clock::now() - started;
    EXPECT_EQ(delivery.outcome, Delivery::Outcome::connect_failed);
    EXPECT_EQ(delivery.error,
              "Cannot connect to printer at " + printer.address() + ": Connection timed out (no answer within 300 ms)");
    EXPECT_TRUE(delivery.timed_out);
    // Slightly below the 300 ms to leave room for timers, while the upper bound is loose for a
    // slow machine.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(Transport, APrinterThatStopsReadingEndsAtTheWriteTimeOut) {
    Runtime runtime(1, 1);
    Sink printer({}, /*stall=*/true);
    // Far more than the socket buffers hold, so the write must stall part-way. The limit is on the
    // time without progress, not on the whole write.
    auto delivery = deliver_now(runtime, printer.address(), std::string(16'000'000, 'x'), false);
    EXPECT_EQ(delivery.outcome, Delivery::Outcome::write_failed);
    EXPECT_EQ(delivery.error, "Failed to write to printer: timed out (no byte accepted for 300 ms)");
    EXPECT_TRUE(delivery.timed_out);
}

TEST(Transport, StatusRefusalsAsACashierReadsThem) {
    struct Case {
        const char* name;
        PrinterStatus status;
        std::optional<std::string> refusal;
        bool paper_low;
    };
    // An open cover is named before paper end when both are reported. The paper byte alone is
    // enough to refuse, as the roll sensor row shows, and a missing answer is not taken as a
    // fault. Paper near its end refuses nothing and is a flag of its own: 0x7E sets it together
    // with paper end, 0x72 does not.
    const Case cases[] = {
        {"ready", {0x12, 0x12, 0x12}, std::nullopt, false},
        {"paper end", {0x1A, 0x32, 0x7E}, "Printer is out of paper", true},
        {"paper end seen by the roll sensor only", {0x12, 0x12, 0x72}, "Printer is out of paper", false},
        {"cover open", {0x1A, 0x16, 0x12}, "Printer cover is open", false},
        {"cover open and paper end", {0x1A, 0x36, 0x72}, "Printer cover is open", false},
        {"error", {0x1A, 0x52, 0x12}, "Printer reports an error", false},
        {"offline for no given cause", {0x1A, 0x12, 0x12}, "Printer is offline", false},
        {"paper near end", {0x12, 0x12, 0x1E}, std::nullopt, true},
        {"only the first answer", {0x12, std::nullopt, std::nullopt}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_refusal(c.status), c.refusal) << c.name;
        EXPECT_EQ(c.status.paper_near_end(), c.paper_low) << c.name;
    }
    // The accepted bytes have bits 1 and 4 set and bits 0 and 7 clear; 0x13 breaks this in bit 0
    // and 0x92 in bit 7.
    EXPECT_TRUE(is_status_byte(0x12));
    EXPECT_TRUE(is_status_byte(0x7E));
    EXPECT_FALSE(is_status_byte(0x00));
    EXPECT_FALSE(is_status_byte(0x13));
    EXPECT_FALSE(is_status_byte(0x92));
}

TEST(Transport, StatusIsAskedOnTheJobsOwnConnection) {
    Runtime runtime(1, 1);
    const std::string receipt = "\x1B@receipt\x1D\x56\x01";
    struct Case {
        const char* name;
        std::map<int, uint8_t> answers;
        Delivery::Outcome outcome;
        std::string error;
    };
    // Silence is no refusal: with no answer, or just the first, the receipt still goes out.
    const Case cases[] = {
        {"out of paper", {{1, 0x1A}, {2, 0x32}, {4, 0x7E}}, Delivery::Outcome::refused, "Printer is out of paper"},
        {"paper near end", {{1, 0x12}, {2, 0x12}, {4, 0x1E}}, Delivery::Outcome::sent, ""},
        {"never answers", {}, Delivery::Outcome::sent, ""},
        {"answers only the first", {{1, 0x12}}, Delivery::Outcome::sent, ""},
    };
    for (const auto& c : cases) {
        Sink printer(c.answers);
        // Time enough for the answers on a loaded machine.
        auto delivery = deliver_now(runtime, printer.address(), receipt, true, Timeouts{.status_answer = 2s});
        EXPECT_EQ(delivery.outcome, c.outcome) << c.name;
        EXPECT_EQ(delivery.error, c.error) << c.name;
        auto jobs = printer.wait_jobs(1);
        ASSERT_EQ(jobs.size(), 1u) << c.name;
        // A refused job leaves the query on the wire but not a byte of the receipt; otherwise both
        // arrive on one connection, the query first.
        const std::string sent = delivery.ok() ? std::string(k_status_query) + receipt : std::string(k_status_query);
        EXPECT_EQ(jobs[0], sent) << c.name;
        EXPECT_EQ(delivery.status.has_value(), !c.answers.empty()) << c.name;
    }
}

class Queues : public testing::Test {
protected:
    // Declared before the strand, which is made from its io and so must be destroyed first.
    Runtime runtime{2, 1};

    // Submissions go through one strand, so that they arrive in the order made.
    asio::strand<asio::io_context::executor_type> submitter = asio::make_strand(runtime.io());

    // New queues for each call, so no test sees another's jobs. max_waiting does not count the job
    // being sent.
    std::shared_ptr<PrintQueues> make(size_t max_waiting = 64, Timeouts timeouts = k_short) {
        PrintQueues::Options options;
        options.max_waiting = max_waiting;
        options.pause = 20ms;
        options.timeouts = timeouts;
        return std::make_shared<PrintQueues>(options);
    }

    // The index counts from 0 and the text from 1, so a job named low with two parts sends low/1
    // and low/2. Each recorded connection thus tells its job and part.
    static PrintJob job(std::string name, int parts = 1) {
        PrintJob j;
        j.parts = parts;
        j.bytes = [name = std::move(name)](int index) { return name + "/" + std::to_string(index + 1); };
        return j;
    }

    // Returns at once with a future, possibly before the job is queued, so a test that relies on
    // the length of the queue has to wait for it.
    std::future<JobOutcome> submit(const std::shared_ptr<PrintQueues>& queues, std::string address, PrintJob j) {
        return asio::co_spawn(submitter, queues->run(std::move(address), std::move(j)), asio::use_future);
    }
};

// Six jobs of three parts make 18 connections, one for each part. They must be recorded as job0/1,
// job0/2, job0/3, job1/1 and so on, which fails if the parts of two jobs mix.
TEST_F(Queues, OnePrinterTakesWholeJobsInArrivalOrder) {
    auto queues = make();
    Sink printer;
    std::vector<std::future<JobOutcome>> outcomes;
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        auto name = "job" + std::to_string(i);
        outcomes.push_back(submit(queues, printer.address(), job(name, 3)));
        for (int part = 1; part <= 3; ++part) expected.push_back(name + "/" + std::to_string(part));
    }
    for (auto& outcome : outcomes) {
        auto done = outcome.get();
        EXPECT_EQ(done.end, JobOutcome::End::done) << done.message;
        EXPECT_TRUE(done.reached);
    }
    EXPECT_EQ(printer.wait_jobs(expected.size()), expected);
    auto report = queues->report(printer.address());
    EXPECT_EQ(report.queue_length, 0u);
    ASSERT_TRUE(report.last_job);
    EXPECT_TRUE(report.last_job->reached);
    EXPECT_EQ(report.last_job->error, "");
}

TEST_F(Queues, AFullQueueRefusesAtOnceAndSendsNothing) {
    // Time-outs long enough that the queue is surely full when the last job comes.
    auto queues = make(2, Timeouts{.connect = 3s});
    Unreachable printer;
    std::vector<std::future<JobOutcome>> held;
    held.push_back(submit(queues, printer.address(), job("first")));
    for (auto deadline = Clock::now() + 2s;
         queues->report(printer.address()).queue_length < 1 && Clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    held.push_back(submit(queues, printer.address(), job("second")));
    held.push_back(submit(queues, printer.address(), job("third")));
    // The length includes the job being sent: one under way and two waiting make 3, which is full
    // for a max_waiting of 2.
    for (auto deadline = Clock::now() + 2s;
         queues->report(printer.address()).queue_length < 3 && Clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    auto started = Clock::now();
    auto refused = submit(queues, printer.address(), job("fourth")).get();
    // Far below the 3 s connect time-out, so the refusal did not wait for the printer.
    EXPECT_LT(Clock::now() - started, 100ms);
    EXPECT_EQ(refused.end, JobOutcome::End::queue_full);
    EXPECT_EQ(refused.message, "Printer is busy: 2 jobs are already waiting, try again in a moment");
    EXPECT_FALSE(refused.attempted);
    for (auto& outcome : held) EXPECT_EQ(outcome.get().end, JobOutcome::End::failed);
}

TEST_F(Queues, ATimeOutFailsTheWaitingJobsAtOnceAndLaterJobsTryAfresh) {
    auto queues = make();
    auto printer = std::make_unique<Unreachable>();
    const auto address = printer->address();
    auto started = Clock::now();
    std::vector<std::future<JobOutcome>> outcomes;
    // Five time-outs of 300 ms would take 1500 ms, more than the 1200 ms allowed below, so the
    // waiting jobs must fail together with the first.
    for (int i = 0; i < 5; ++i) outcomes.push_back(submit(queues, address, job("job" + std::to_string(i), 2)));
    const std::string text =
        "Cannot connect to printer at " + address + ": Connection timed out (no answer within 300 ms)";
    for (auto& outcome : outcomes) {
        auto failed = outcome.get();
        EXPECT_EQ(failed.end, JobOutcome::End::failed);
        EXPECT_EQ(failed.message, text);
        // Parts are counted from 1 here, unlike the index given to bytes.
        EXPECT_EQ(failed.failed_part, 1);
    }
    // One time-out for all five, not one each.
    EXPECT_LT(Clock::now() - started, 1200ms);
    auto report = queues->report(address);
    ASSERT_TRUE(report.last_job);
    EXPECT_FALSE(report.last_job->reached);
    EXPECT_EQ(report.last_job->error, text);
    EXPECT_EQ(report.queue_length, 0u);

    // Another printer's queue is not held up by this one.
    Sink other;
    auto blocked = submit(queues, address, job("blocked"));
    EXPECT_EQ(submit(queues, other.address(), job("other")).get().end, JobOutcome::End::done);
    EXPECT_EQ(blocked.get().end, JobOutcome::End::failed);
}

TEST_F(Queues, TheStatusReadIsKeptAndAPaperLowJobPrints) {
    auto queues = make(64, Timeouts{.status_answer = 2s});
    // The last answer means paper near its end, which refuses nothing, so both parts are printed.
    Sink printer({{1, 0x12}, {2, 0x12}, {4, 0x1E}});
    auto j = job("low", 2);
    j.ask_status = true;
    auto done = submit(queues, printer.address(), std::move(j)).get();
    EXPECT_EQ(done.end, JobOutcome::End::done);
    EXPECT_TRUE(done.paper_low());
    // Only the first part asks.
    EXPECT_EQ(printer.wait_jobs(2), (std::vector<std::string>{std::string(k_status_query) + "low/1", "low/2"}));
    // The status outlives its job: the report still holds it after the outcome has been handed
    // over.
    auto report = queues->report(printer.address());
    ASSERT_TRUE(report.last_status);
    EXPECT_TRUE(report.last_status->status.paper_near_end());
}

}  // namespace
// A device has a queue of its own, named by its address, apart from a network printer
// whose address reads the same; its failures are the network's texts.
TEST_F(Queues, ADeviceHasAQueueOfItsOwn) {
    auto queues = make();
    PrinterTarget device{ConnectionType::usb, "/nonexistent/usb/lp0", {}};
    // submit takes a bare address, which stands for a network printer, so the target goes to run
    // directly.
    auto spawned = asio::co_spawn(submitter, queues->run(device, job("receipt")), asio::use_future);
    auto outcome = spawned.get();
    EXPECT_EQ(outcome.end, JobOutcome::End::failed);
    EXPECT_EQ(outcome.message, "Cannot connect to printer at /nonexistent/usb/lp0: No such file or directory");
    EXPECT_FALSE(outcome.reached);
    auto report = queues->report(device);
    ASSERT_TRUE(report.last_job);
    EXPECT_EQ(report.last_job->error, outcome.message);
    // The bare address asks for the network printer of that name, whose queue must know nothing of
    // this failure.
    EXPECT_FALSE(queues->report("/nonexistent/usb/lp0").last_job);
}

}  // namespace korvel::printer
