/*
 * Sends bytes over real loopback connections and checks both ends: what arrived, and what the
 * sender returned or logged. A test opens a PrinterSink, which serves on its own thread, calls
 * send, which blocks until the delivery is over, and then takes the sink's record, handed across
 * through a promise. The failure tests use ports without a listener, hosts that do not resolve and
 * a sink that resets, and check the start of the error text or all of it.
 */
#include "printer/transport.hpp"

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace korvel::printer {
namespace {

using asio::ip::tcp;

// A network printer on 127.0.0.1: accepts one connection and records every byte until
// the program closes it (or, as a broken printer, resets the connection once bytes flow).
class PrinterSink {
public:
    enum class Mode { read_all, reset };

    struct Received {
        std::string bytes;
        bool closed_by_program = false;  // the stream ended with the peer's FIN
    };

    // Nothing when the port is taken.
    static std::unique_ptr<PrinterSink> open(uint16_t port = 0, Mode mode = Mode::read_all) {
        // The constructor is private, so make_unique cannot reach it.
        auto sink = std::unique_ptr<PrinterSink>(new PrinterSink(mode));
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        boost::system::error_code ec;
        sink->m_acceptor.open(endpoint.protocol(), ec);
        if (!ec) sink->m_acceptor.bind(endpoint, ec);
        if (!ec) sink->m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return nullptr;
        // The thread keeps a plain pointer. That holds because the object stays at its heap
        // address when the unique_ptr moves, and the destructor joins before any member goes away.
        sink->m_thread = std::thread([s = sink.get()] { s->serve(); });
        return sink;
    }

    // A sink that nobody connected to is still blocked in accept, and the join would never return;
    // one connection of its own releases it. After received() has taken the record the future is
    // no longer valid and this step is skipped.
    ~PrinterSink() {
        if (m_result.valid() && m_result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            tcp::socket unblock(m_io);  // wake an accept that never got its connection
            boost::system::error_code ec;
            unblock.connect(m_acceptor.local_endpoint(), ec);
        }
        if (m_thread.joinable()) m_thread.join();
    }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    // To be called once, since get() empties the future. After 30 s without a record it returns an
    // empty one with closed_by_program false, so the test fails rather than hangs.
    Received received() {
        if (m_result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
        return m_result.get();
    }

private:
    explicit PrinterSink(Mode mode) : m_acceptor(m_io), m_mode(mode), m_result(m_promise.get_future()) {}

    // Every path ends in set_value, a failed accept included, so a waiting received() is released.
    void serve() {
        Received received;
        boost::system::error_code ec;
        tcp::socket socket(m_io);
        m_acceptor.accept(socket, ec);
        if (!ec && m_mode == Mode::reset) {
            // Once the first bytes arrive the connection is surely made: reset it mid-stream.
            char first[1];
            socket.read_some(asio::buffer(first), ec);
            // Linger with a time of 0 makes the close send a reset instead of a FIN, so it has to
            // be set first.
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
        } else if (!ec) {
            char buffer[65536];
            for (;;) {
                auto n = socket.read_some(asio::buffer(buffer), ec);
                // Appended before the error is looked at; on an error n is 0 and nothing is added.
                received.bytes.append(buffer, n);
                if (ec) break;
            }
            // Only an orderly end counts: a reset ends the loop with another error and leaves this
            // false.
            received.closed_by_program = ec == asio::error::eof;
        }
        m_promise.set_value(std::move(received));
    }

    // Never run, as only blocking calls are used. The order of the members matters: the acceptor
    // is built from m_io, and m_result from m_promise.
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    Mode m_mode;
    std::promise<Received> m_promise;
    std::future<Received> m_result;
    std::thread m_thread;
};

Status send(std::string address, std::string bytes) {
    Runtime runtime(1, 1);
    return runtime.block_on(send_to_printer(std::move(address), std::move(bytes)));
}

// Any colon at all counts as a port being given, so "host:" and the bare IPv6 address "::1" stay
// as they are, while an empty address becomes ":9100".
TEST(Transport, EffectiveAddressAppendsThePortOnlyWithoutAColon) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.50", "192.168.1.50:9100"},
        {"192.168.1.50:9101", "192.168.1.50:9101"},
        {"printer.local", "printer.local:9100"},
        {"", ":9100"},
        {"host:", "host:"},
        {"[::1]:9100", "[::1]:9100"},
        {"::1", "::1"},
    };
    for (auto [address, effective] : cases) EXPECT_EQ(effective_address(address), effective) << address;
}

TEST(Transport, DeliversEveryByteLogsAndCloses) {
    auto sink = PrinterSink::open();
    ASSERT_TRUE(sink);
    // Larger than the socket buffers, so the writes are partial.
    std::string bytes(3'000'000, '\0');
    // The pattern repeats every 251 bytes, which divides no power of two, so a lost or repeated
    // block of a buffer's size would shift it and show up.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);

    log::install("korvel_pos::printer::thermal=info");
    ::testing::internal::CaptureStderr();
    auto status = send(sink->address(), bytes);
    auto logged = ::testing::internal::GetCapturedStderr();
    // Undone before the first ASSERT, which returns from the test at once and would leave the
    // logging on for later tests.
    log::install(nullptr);

    ASSERT_TRUE(status) << status.error();
    auto received = sink->received();
    // A plain comparison, so that a failure prints two sizes and not megabytes of data.
    EXPECT_TRUE(received.bytes == bytes) << received.bytes.size() << " of " << bytes.size() << " bytes arrived";
    EXPECT_TRUE(received.closed_by_program);
    EXPECT_NE(
        logged.find(" INFO korvel_pos::printer::thermal: Sent 3000000 bytes to printer at " + sink->address() + "\n"),
        std::string::npos)
        << logged;
}

TEST(Transport, DrawerKickIsExactlyFiveBytesAlone) {
    ASSERT_EQ(k_drawer_kick.size(), 5u);
    auto sink = PrinterSink::open();
    ASSERT_TRUE(sink);
    auto status = send(sink->address(), std::string(k_drawer_kick));
    ASSERT_TRUE(status) << status.error();
    auto received = sink->received();
    // The length is needed because the third byte is zero; without it the string would end after
    // two bytes.
    EXPECT_EQ(received.bytes, std::string("\x1B\x70\x00\x19\xFA", 5));
    EXPECT_TRUE(received.closed_by_program);
}

TEST(Transport, EmptyBytesStillConnectAndSucceed) {
    auto sink = PrinterSink::open();
    ASSERT_TRUE(sink);
    log::install("info");
    ::testing::internal::CaptureStderr();
    auto status = send(sink->address(), "");
    auto logged = ::testing::internal::GetCapturedStderr();
    log::install(nullptr);
    ASSERT_TRUE(status) << status.error();
    auto received = sink->received();
    EXPECT_EQ(received.bytes, "");
    EXPECT_TRUE(received.closed_by_program);
    EXPECT_NE(logged.find("Sent 0 bytes to printer at " + sink->address()), std::string::npos) << logged;
}

TEST(Transport, AHostNameIsResolved) {
    auto sink = PrinterSink::open();
    ASSERT_TRUE(sink);
    // The sink listens on IPv4 only. Where localhost also resolves to ::1, the delivery has to get
    // as far as 127.0.0.1.
    auto status = send("localhost:" + std::to_string(sink->port()), "hello");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(sink->received().bytes, "hello");
}

// Lets the system choose a port, then closes the listener, so that a connect to it is refused.
uint16_t unused_port() {
    auto sink = PrinterSink::open();
    auto port = sink->port();
    sink.reset();
    return port;
}

TEST(Transport, ConnectFailuresNameTheEffectiveAddress) {
    auto closed = "127.0.0.1:" + std::to_string(unused_port());
    struct Case {
        std::string address;
        std::string prefix;
    };
    // Each prefix holds the address after the default port was added, and a bad port such as
    // 65536, one above the highest, is quoted as given. The cause after it varies by system, so
    // only its presence is checked.
    const Case cases[] = {
        {closed, "Cannot connect to printer at " + closed + ": "},
        {"printer.invalid", "Cannot connect to printer at printer.invalid:9100: "},
        {"printer.invalid:9101", "Cannot connect to printer at printer.invalid:9101: "},
        {"127.0.0.1:http", "Cannot connect to printer at 127.0.0.1:http: "},
        {"127.0.0.1:65536", "Cannot connect to printer at 127.0.0.1:65536: "},
    };
    for (const auto& c : cases) {
        auto status = send(c.address, "x");
        ASSERT_FALSE(status) << c.address;
        EXPECT_TRUE(status.error().starts_with(c.prefix)) << status.error();
        EXPECT_GT(status.error().size(), c.prefix.size()) << "no cause in: " << status.error();
    }
    EXPECT_EQ(send("printer.invalid", "x").error(),
              "Cannot connect to printer at printer.invalid:9100: could not resolve to any address");
}

// A blank host is a setting left empty, not this machine: a printer listening here is not reached.
TEST(Transport, AnEmptyHostReachesNoPrinter) {
    auto sink = PrinterSink::open();
    ASSERT_TRUE(sink);
    // Resolvers commonly take a missing host as the loopback address, and with this port that
    // would reach the sink.
    const auto address = ":" + std::to_string(sink->port());
    for (const std::string& given : {address, std::string()}) {
        auto status = send(given, "x");
        ASSERT_FALSE(status) << given;
        EXPECT_EQ(status.error(),
                  "Cannot connect to printer at " + effective_address(given) + ": could not resolve to any address");
    }
}

// The printer port itself, when this machine leaves it free: the bare address goes to
// 9100, and once nothing listens the failure names the address with the port.
TEST(Transport, BareAddressUsesTheDefaultPort) {
    auto sink = PrinterSink::open(k_default_printer_port);
    if (!sink) GTEST_SKIP() << "port 9100 is in use on this machine";
    auto status = send("127.0.0.1", "default port");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(sink->received().bytes, "default port");
    // Closes the listener, so the second send to the same port finds nobody.
    sink.reset();

    auto refused = send("127.0.0.1", "x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot connect to printer at 127.0.0.1:9100: ")) << refused.error();
}

TEST(Transport, APrinterThatResetsGivesTheWriteFailure) {
    auto sink = PrinterSink::open(0, PrinterSink::Mode::reset);
    ASSERT_TRUE(sink);
    // More than loopback buffering can hold, so some write meets the reset.
    auto status = send(sink->address(), std::string(32'000'000, 'x'));
    ASSERT_FALSE(status);
    // Depending on timing the write may see a reset or a broken pipe, so the cause itself is left
    // open.
    EXPECT_TRUE(status.error().starts_with("Failed to write to printer: ")) << status.error();
    EXPECT_GT(status.error().size(), std::string_view("Failed to write to printer: ").size());
}

}  // namespace
}  // namespace korvel::printer
