// The listener's connection hygiene on a real loopback port with short limits: read and
// idle time-outs, the connection cap, jobs that outlast every time-out, and malformed
// or half-sent requests. The printer is an in-process fake whose jobs take a set time.
#include "http_server/server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace korvel::http_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fake printer: every job takes g_job_time; counts jobs begun and finished.
std::atomic<int> g_jobs_begun{0};
// This trails g_jobs_begun while a job waits on its timer. Both counters are atomic because jobs
// run on the runtime's threads while the test thread reads and resets them.
std::atomic<int> g_jobs_done{0};
// This is a plain value shared with the runtime's threads, so a test sets it after start(), which
// resets it to zero, and before it sends the request that begins a job.
std::chrono::milliseconds g_job_time{0};

// This stands in for the transport through PrintQueues::Options::send. It ignores both arguments
// and waits on a timer instead of sleeping, so a long job holds up no runtime thread.
Task<Status> slow_printer(std::string, std::string) {
    ++g_jobs_begun;
    // The job time is read once, when the job begins. A later change to g_job_time touches only
    // jobs that begin after it.
    asio::steady_timer wait(co_await asio::this_coro::executor, g_job_time);
    co_await wait.async_wait(asio::use_awaitable);
    ++g_jobs_done;
    co_return Status{};
}

// A blocking loopback client with bounded waits.
class Client {
public:
    // On loopback connect succeeds as soon as the kernel has queued the connection, so a finished
    // constructor does not show that the server has accepted it.
    explicit Client(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }
    // The object owns its descriptor. A copy would close the same number twice, and the second
    // close could hit a socket opened in between.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }
    // This ends only the sending direction: the server reads end of input, while answers can still
    // be received here.
    void shutdown_send() { ::shutdown(m_fd, SHUT_WR); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return. Without it SIGPIPE would end the whole test program. The error is dropped,
            // because several cases expect the server to close while bytes are still being sent.
            auto n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            // A blocking send may still take only part of the bytes, so the loop goes on from
            // where the kernel stopped.
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Reads until the server closes, or until the deadline; closed says which.
    struct Read {
        std::string bytes;
        bool closed = false;
        Clock::duration after{};
    };
    // This reads straight from the socket and does not look at m_pending, so bytes that
    // read_response has already taken in are not part of the result.
    Read read_until_closed(Clock::duration limit) {
        Read out;
        auto start = Clock::now();
        auto deadline = start + limit;
        char chunk[65536];
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // The cast drops fractions: with 0.4 ms left it gives 0, and the loop would spin. If
            // the deadline passes just after the loop's check, the value can even be negative,
            // which poll takes as no limit at all. Raising it to 1 avoids both. A time-out or a
            // signal simply returns to the loop's own check.
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
            auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative result is an error such as a reset. Both
            // count as closed.
            if (n <= 0) {
                out.closed = true;
                break;
            }
            out.bytes.append(chunk, static_cast<size_t>(n));
        }
        out.after = Clock::now() - start;
        return out;
    }

    // Reads one whole response (header and Content-Length body); empty on close or time-out.
    std::string read_response(Clock::duration limit = 5s) {
        auto deadline = Clock::now() + limit;
        char chunk[65536];
        for (;;) {
            // The buffer is searched before the socket is read, so the second of two pipelined
            // answers that came in one read is returned without waiting.
            if (auto end = m_pending.find("\r\n\r\n"); end != std::string::npos) {
                size_t length = 0;
                // The match counts only in front of the blank line, so the same text in a body
                // cannot set the length. An answer without the field is taken to have no body.
                if (auto at = m_pending.find("Content-Length: "); at != std::string::npos && at < end) {
                    // The name with its colon and space is 16 characters long, and stoul stops at
                    // the carriage return after the digits.
                    length = std::stoul(m_pending.substr(at + 16));
                }
                // The 4 is the blank line's own bytes. With the header ending at 80 and a length
                // of 20, 104 bytes must be there before the answer is cut off.
                if (m_pending.size() >= end + 4 + length) {
                    auto response = m_pending.substr(0, end + 4 + length);
                    // Only this answer is removed. What follows it belongs to the next call.
                    m_pending.erase(0, end + 4 + length);
                    return response;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{m_fd, POLLIN, 0};
            // The test for zero comes first because a negative time would make poll wait without
            // limit.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            m_pending.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_fd;
    bool m_connected = false;
    // Bytes received but not yet returned. A partial answer stays here after a time-out, so a
    // later call can complete it.
    std::string m_pending;
};

constexpr std::string_view k_status_request = "GET /print/status HTTP/1.1\r\nHost: 127.0.0.1:3977\r\n\r\n";

// Content-Length is measured on the finished body, so the number of copies may have any count of
// digits.
std::string receipt_request(int copies) {
    std::string body = R"({"invoiceNumber":"INV-1","shopName":"S","staffName":"A","createdAt":"now",)"
                       R"("lines":[],"totalNet":0,"invoiceType":"sale","copies":)" +
                       std::to_string(copies) + "}";
    return "POST /print/receipt HTTP/1.1\r\nHost: 127.0.0.1:3977\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool starts_with_status(const std::string& response, int status) {
    // Both accepted prefixes are 9 characters long, so the status starts at index 9. An empty
    // answer fails the prefix test first, which matters because substr(9) throws on a shorter
    // string. The space after the number keeps 200 from matching 2000.
    return (response.starts_with("HTTP/1.1 ") || response.starts_with("HTTP/1.0 ")) &&
           response.substr(9).starts_with(std::to_string(status) + " ");
}

// Each test gets a server of its own on a free port. start() must come before the first Client,
// since the port is 0 until then, and a test that needs slow jobs sets g_job_time after it.
class Listener : public testing::Test {
protected:
    // The waits in the tests are fractions or multiples of this: shorter ones show that a
    // connection is still open or was closed for another reason, longer ones leave time for the
    // close.
    static constexpr auto k_timeout = 800ms;

    void start(size_t max_connections, std::chrono::milliseconds copy_pause = 300ms,
               printer::PrinterSend send = &slow_printer) {
        // The counters and the job time are globals and outlive the fixture, so values from the
        // test before must be cleared.
        g_jobs_begun = 0;
        g_jobs_done = 0;
        g_job_time = 0ms;
        state->with([](AppState& s) { s.printer_config.printer_address = "fake-printer"; });
        // Port 0 lets the kernel pick a free port, so test programs running side by side do not
        // collide. The chosen number is read back below.
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.bind(endpoint);
        // The socket listens before the serving coroutine is started, so a client may connect as
        // soon as start() returns and waits in the backlog until it is accepted.
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        printer::PrintQueues::Options options;
        options.pause = copy_pause;
        options.send = send;
        printers = std::make_shared<printer::PrintQueues>(options);
        ServerContext ctx{{runtime, state, nullptr, printers}};
        ServerLimits limits{.read_timeout = k_timeout, .write_timeout = k_timeout, .max_connections = max_connections};
        // The context and the limits are captured by copy because start() returns while the
        // coroutine still runs. A coroutine lambda reads its captures from the lambda object, so
        // that object is moved into co_spawn, which keeps it alive until the coroutine ends.
        auto serving = [this, ctx, limits]() -> Task<void> {
            auto running = serve(acceptor, ctx, limits);
            (void)co_await std::move(running);
        };
        asio::co_spawn(runtime.io(), std::move(serving), asio::detached);
    }

    void TearDown() override {
        // The close is posted to the acceptor's executor, so it runs on the runtime and not on the
        // test thread. It is posted before stop().
        auto close = [this] { acceptor.close(); };
        asio::post(acceptor.get_executor(), std::move(close));
        runtime.stop();
    }

    // The runtime is declared first and so destroyed last: the acceptor is tied to its io context
    // and must go before it.
    Runtime runtime{2, 1};
    SharedState state = std::make_shared<Shared<AppState>>();
    asio::ip::tcp::acceptor acceptor{runtime.io()};
    std::shared_ptr<printer::PrintQueues> printers;
    uint16_t port = 0;
};

TEST_F(Listener, StalledClientsAreClosedAfterTheReadTimeout) {
    start(16);
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"half a header", "GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHo"},
        {"header without its body",
         "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
         "40\r\n\r\n{\"tok"},
        {"idle after a request", std::string(k_status_request)},
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(c.sent);
    }
    // Meanwhile others are served, and nobody is closed early.
    Client other(port);
    // The stalled connections stay open while this one is answered, which shows that they do not
    // block the accept loop or each other.
    other.send(k_status_request);
    EXPECT_TRUE(starts_with_status(other.read_response(), 200));
    std::vector<std::string> received(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // This is 50 ms for each client, 200 ms for the four in turn, well inside the 800 ms
        // limit, so a close seen here would be too early. The bytes are kept because the answer to
        // the complete request arrives in this pass.
        auto read = clients[i]->read_until_closed(k_timeout / 16);
        EXPECT_FALSE(read.closed) << cases[i].name;
        received[i] = read.bytes;
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        // These 8 seconds are only a ceiling: the read returns as soon as the server closes.
        auto read = clients[i]->read_until_closed(10 * k_timeout);
        EXPECT_TRUE(read.closed) << cases[i].name;
        bool answered = starts_with_status(received[i] + read.bytes, 200);
        // Only the case at index 3 sends a whole request, so only it may have a 200. The index
        // follows the order of the table above.
        EXPECT_EQ(answered, i == 3) << cases[i].name << ": " << received[i] + read.bytes;
    }
}

TEST_F(Listener, AJobOutlastsEveryTimeout) {
    // Three copies with pauses longer than the time-outs, and a printer slower still.
    start(16, std::chrono::duration_cast<std::chrono::milliseconds>(k_timeout * 3 / 2));
    g_job_time = 1000ms;
    Client client(port);
    client.send(receipt_request(3));
    auto response = client.read_response(20s);
    EXPECT_TRUE(starts_with_status(response, 200)) << response;
    EXPECT_NE(response.find("printed (3 copies)"), std::string::npos) << response;
    // Each copy reaches the printer as a job of its own, and the answer comes after the last one
    // is done.
    EXPECT_EQ(g_jobs_done.load(), 3);
}

TEST_F(Listener, AFullTableGivesTheLongestWaitingPlaceAway) {
    // The cap equals the number of idle clients below, so the newcomer is the first connection for
    // which there is no place.
    start(4);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        std::this_thread::sleep_for(20ms);  // a known order of arrival
    }
    Client newcomer(port);
    newcomer.send(k_status_request);
    EXPECT_TRUE(starts_with_status(newcomer.read_response(), 200));
    // The wait is 400 ms, half the read time-out. A close within it therefore comes from the
    // newcomer's arrival and not from the idle limit.
    auto oldest = idle[0]->read_until_closed(k_timeout / 2);
    EXPECT_TRUE(oldest.closed) << "the oldest idle connection makes room";
    EXPECT_TRUE(oldest.bytes.empty());
    // Only one place is given away: the three younger connections still answer, as long as their
    // requests go out before their own 800 ms are over.
    for (int i = 1; i < 4; ++i) {
        idle[i]->send(k_status_request);
        EXPECT_TRUE(starts_with_status(idle[i]->read_response(), 200)) << i;
    }
}

TEST_F(Listener, AFullTableOfRunningJobsRefusesNewcomersAndFinishesTheJobs) {
    start(3);
    // At 1500 ms a job outlasts the 800 ms limits, so the connections that wait for it stay open
    // because a job is running and not because little time has passed.
    g_job_time = 1500ms;
    std::vector<std::unique_ptr<Client>> printing;
    for (int i = 0; i < 3; ++i) {
        printing.push_back(std::make_unique<Client>(port));
        printing.back()->send(receipt_request(1));
    }
    // One printer takes one job at a time: one is being sent, two wait their turn.
    auto queued = [this] { return printers->report("fake-printer").queue_length; };
    // The requests arrive on their own time. The newcomer must not come before all three are jobs,
    // since a connection still idle could be given away to it. The count includes the job being
    // sent, hence 3.
    for (auto deadline = Clock::now() + 5s; queued() < 3 && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(queued(), 3u);
    Client refused(port);
    refused.send(k_status_request);
    // A refused connection is closed without any HTTP answer. The wait of 1 second is shorter than
    // a job, so it does not depend on one finishing.
    auto read = refused.read_until_closed(1s);
    EXPECT_TRUE(read.closed);
    EXPECT_TRUE(read.bytes.empty()) << read.bytes;
    // The jobs run one after another, so the last answer comes after at least 4.5 seconds. The
    // limit of 10 seconds applies to each client.
    for (auto& client : printing) EXPECT_TRUE(starts_with_status(client->read_response(10s), 200));
    // The table has room again.
    Client later(port);
    later.send(k_status_request);
    EXPECT_TRUE(starts_with_status(later.read_response(), 200));
}

TEST_F(Listener, RequestsOnOneConnection) {
    start(16);
    struct Case {
        const char* name;
        std::string sent;
        std::vector<int> statuses;  // the answers in order
        bool closed;                // the server closes after them
    };
    // A million bytes will not all fit in flight while the server leaves the body unread, so this
    // case also covers a client that is still sending when its answer comes.
    std::string big_text(1'000'000, 'x');
    // This is a complete header and nothing more. The cases add their own chunk lines after it.
    const std::string chunked_pair =
        "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
        "chunked\r\n\r\n";
    // Where a case closes after a refusal, a valid status request often follows in the same bytes,
    // and it must stay unanswered. In the chunked case the sizes are hexadecimal: 5 covers the
    // first five characters and 1b the next 27, spaces included, so the JSON is split inside a
    // key.
    const Case cases[] = {
        {"pipelined", std::string(k_status_request) + std::string(k_status_request), {200, 200}, false},
        {"not HTTP", "HELLO THERE\r\n\r\n", {400}, true},
        {"bad header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n", {400}, true},
        {"client asks to close",
         "GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         {200},
         true},
        {"HTTP/1.0", "GET /print/status HTTP/1.0\r\n\r\n", {200}, true},
        // Answered before its body is read: the connection closes, without a reset that
        // would lose the answer.
        {"refused with its body unread",
         "POST /print/receipt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(big_text.size()) + "\r\n\r\n" + big_text,
         {415},
         true},
        {"declared too large",
         "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
         "99999999999\r\n\r\n{",
         {413},
         true},
        // A body whose length cannot be found: what follows must not pass for a request.
        {"transfer coding not ending in chunked",
         "POST /print/receipt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
         "gzip\r\n\r\n" +
             std::string(k_status_request),
         {400},
         true},
        {"chunked, then another coding",
         "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked, "
         "gzip\r\n\r\n"
         "0\r\n\r\n" +
             std::string(k_status_request),
         {400},
         true},
        {"a rebinding page's name",
         "GET /print/status HTTP/1.1\r\nHost: till.attacker.example\r\n\r\n" + std::string(k_status_request),
         {421, 200},
         false},
        {"chunked body",
         "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"
         "5\r\n{\"tok\r\n1b\r\nen\":\"t\",\"shopId\":\"s\"}      \r\n0\r\n\r\n",
         {200},
         false},
        // Framing: one Host on HTTP/1.1, never two of Host or Origin.
        {"no Host on HTTP/1.1", "GET /print/status HTTP/1.1\r\n\r\n" + std::string(k_status_request), {400}, true},
        {"two Host headers",
         "GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n" + std::string(k_status_request),
         {400},
         true},
        {"two Origin headers",
         "GET /print/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n"
         "Origin: http://evil.example\r\n\r\n",
         {400},
         true},
        // Chunk lines and trailers count against a small limit of their own, held or parsed.
        {"one chunk extension without end", chunked_pair + "1;e=" + std::string(100'000, 'a'), {413}, true},
        {"many chunk extensions",
         chunked_pair +
             [] {
                 std::string chunks;
                 // Each round adds a 106 byte chunk line for one byte of body. 200 rounds make
                 // 21,200 bytes of chunk lines around a body of only 200 bytes, so the refusal
                 // cannot come from the body's size.
                 for (int i = 0; i < 200; ++i) chunks += "1;e=" + std::string(100, 'a') + "\r\n \r\n";
                 return chunks;
             }(),
         {413},
         true},
        {"trailer without end", chunked_pair + "1\r\n{\r\n0\r\nX-T: " + std::string(100'000, 'a'), {413}, true},
    };
    for (const auto& c : cases) {
        Client client(port);
        // Sending has its own thread because a large request can fill the socket buffers and block
        // while the answer is already waiting to be read. The checks before the join are EXPECTs,
        // which do not leave the loop body, so the thread is joined before the client and the case
        // go away.
        std::thread sender([&client, &c] { client.send(c.sent); });
        for (int status : c.statuses) {
            auto response = client.read_response();
            EXPECT_TRUE(starts_with_status(response, status)) << c.name << ": " << response.substr(0, 200);
        }
        sender.join();
        // A connection that should stay open is watched for only 100 ms, since the idle limit
        // would close it after 800 ms. One that should close gets 4 seconds.
        auto rest = client.read_until_closed(c.closed ? 4s : 100ms);
        EXPECT_EQ(rest.closed, c.closed) << c.name;
        // Any byte here would be an answer too many, such as one to the request that follows a
        // refused one.
        EXPECT_TRUE(rest.bytes.empty()) << c.name << ": " << rest.bytes.substr(0, 200);
    }
}

// After each answer the next request is looked for before the loop waits for it: whether it
// is already there, comes later, comes in parts, or the client goes, it is served as before.
TEST_F(Listener, EachRequestAfterAnAnswer) {
    start(16);
    const std::string status(k_status_request);
    struct Step {
        std::vector<std::string> parts;  // sent after the answer before, 30 ms apart
        int status;                      // 0: the client shuts its side, the server closes
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<Step> many(40, Step{{status}, 200});
    // The second half of the split request starts at 14, the length of its first half. The
    // receipt's header is 107 bytes long, so the cut at 120 leaves 13 bytes of the body in the
    // first part and the remaining 117 in the second.
    const Case cases[] = {
        {"many in turn (found at once, not yet there, read the plain way a while)", many},
        {"a request in parts", {{{status}, 200}, {{"GET /print/sta", status.substr(14)}, 200}, {{status}, 200}}},
        {"a request cut off by the client's end", {{{status}, 200}, {{"GET /print/sta"}, 0}}},
        {"a request, then a header and its body apart",
         {{{status}, 200}, {{receipt_request(1).substr(0, 120), receipt_request(1).substr(120)}, 200}}},
        {"the client goes after an answer", {{{status}, 200}, {{}, 0}}},
        {"not HTTP after an answer", {{{status}, 200}, {{"HELLO THERE\r\n\r\n"}, 400}}},
    };
    for (const auto& c : cases) {
        Client client(port);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            for (size_t k = 0; k < step.parts.size(); ++k) {
                // The pause lets the server read one part before the next is sent. Without it the
                // kernel could deliver both in one read.
                if (k > 0) std::this_thread::sleep_for(30ms);
                client.send(step.parts[k]);
            }
            if (step.status == 0) {
                client.shutdown_send();
                auto rest = client.read_until_closed(4s);
                EXPECT_TRUE(rest.closed) << c.name;
                EXPECT_TRUE(rest.bytes.empty()) << c.name << ": " << rest.bytes.substr(0, 200);
                // Nothing can be sent after the shutdown, so a step with status 0 ends its case.
                break;
            }
            auto response = client.read_response();
            EXPECT_TRUE(starts_with_status(response, step.status)) << c.name << " #" << i << ": " << response;
        }
    }
    // Requests sent without waiting for answers, a little apart: each is found with the one
    // before, found after an answer, or waited for.
    Client client(port);
    // The sender and the reader share one Client. This works because send touches only the
    // descriptor, while m_pending is used by the reading side alone.
    std::thread sender([&client, &status] {
        for (int i = 0; i < 200; ++i) {
            client.send(status);
            // The gaps run from 0 to 600 microseconds in a cycle of seven, so requests meet the
            // server at different points of its loop.
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto response = client.read_response();
        ASSERT_TRUE(starts_with_status(response, 200)) << "#" << i << ": " << response;
    }
    sender.join();
}

// A printer on loopback that takes connections into its backlog and never reads them.
class StalledPrinter {
public:
    StalledPrinter() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The buffer size is set before listen because accepted connections take it over from the
        // listening socket. A small buffer fills after little data.
        int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        // The port was left at 0 for the kernel to choose, so it must be read back, and it comes
        // in network byte order.
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~StalledPrinter() { ::close(m_fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd;
    uint16_t m_port = 0;
};

// A printer on loopback that reads one job to its end.
class ReadingPrinter {
public:
    // The socket is bound and listening before the thread starts, so address() is valid at once
    // and a connection made early waits in the backlog.
    ReadingPrinter() : m_acceptor(m_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        m_thread = std::thread([this] {
            boost::system::error_code ec;
            auto socket = m_acceptor.accept(ec);
            std::string job;
            char chunk[4096];
            // End of input arrives as an error code and ends the loop. A failed accept skips the
            // loop, and the job is then an empty string.
            while (!ec) {
                auto n = socket.read_some(asio::buffer(chunk), ec);
                job.append(chunk, n);
            }
            m_job.set_value(job);
        });
    }
    ~ReadingPrinter() {
        // The join waits until the one connection has come and ended, so a test that creates this
        // object must have a job sent to it.
        if (m_thread.joinable()) m_thread.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }
    // A promise gives out its future once. A second call would throw.
    std::future<std::string> job() { return m_job.get_future(); }

private:
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::promise<std::string> m_job;
    std::thread m_thread;
};

TEST_F(Listener, AStuckPrinterHoldsUpOnlyItsOwnJob) {
    start(16, 300ms, nullptr);  // the real transport
    StalledPrinter stuck;
    ReadingPrinter other;
    state->with([&](AppState& s) { s.printer_config.printer_address = stuck.address(); });
    // About 4 MB of receipt: more than the socket buffers between us and the stuck printer.
    std::string lines;
    // Each element is 52 bytes of JSON, so the request body is about 1.9 MB.
    for (int i = 0; i < 37000; ++i) lines += R"({"name":"","sellPrice":0,"discount":0,"netPrice":0},)";
    // JSON allows no comma after the last element.
    lines.pop_back();
    std::string body = R"({"invoiceNumber":"BIG","shopName":"S","staffName":"A","createdAt":"now","lines":[)" + lines +
                       R"(],"totalNet":0,"invoiceType":"sale","thermalStyle":"detailed"})";
    Client printing(port);
    printing.send(
        "POST /print/receipt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(printing.read_response(500ms).empty()) << "the job is stuck at the printer";

    // The shop switches to another printer: its drawer opens, and everything else answers.
    state->with([&](AppState& s) { s.printer_config.printer_address = other.address(); });
    // This job goes to a different printer address than the stuck one, so it must not wait behind
    // it in a queue.
    Client drawer(port);
    drawer.send("POST /print/cash-drawer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    auto response = drawer.read_response();
    EXPECT_TRUE(starts_with_status(response, 200)) << response;
    auto job = other.job();
    // The wait is checked first because get() blocks without limit when no job arrives.
    ASSERT_EQ(job.wait_for(5s), std::future_status::ready);
    // The length is given because the third byte is zero: built from the literal alone, the string
    // would end after two bytes.
    EXPECT_EQ(job.get(), std::string("\x1B\x70\x00\x19\xFA", 5));
    Client status(port);
    status.send(k_status_request);
    EXPECT_TRUE(starts_with_status(status.read_response(), 200));
    EXPECT_TRUE(printing.read_response(100ms).empty()) << "still stuck, and never cut";
}

}  // namespace
}  // namespace korvel::http_server
