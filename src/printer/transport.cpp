#include "printer/transport.hpp"

#include "platform/tcp_acknowledged.hpp"
#include "platform/tcp_socket.hpp"
#include "printer/log_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

namespace korvel::printer {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct HostPort {
    std::string host;
    uint16_t port;
};

// "host:port" split at the last ":"; "[v6]:port" loses its brackets.
std::optional<HostPort> split_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = address.substr(0, colon);
    auto port_text = address.substr(colon + 1);
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), port};
}

bool is_name_not_found(const boost::system::error_code& ec) {
    return ec == asio::error::host_not_found || ec == asio::error::no_data;
}

std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// Cancels the socket's pending operation once the limit has passed. The timer's handler
// runs on the socket's executor, the awaiting coroutine's (one thread, or a strand), so
// it never overlaps the coroutine, and it reaches the socket only while the watch lives.
class Watch {
public:
    Watch(tcp::socket& socket, std::chrono::milliseconds limit)
        : m_state(std::make_shared<State>(&socket)), m_timer(socket.get_executor(), limit) {
        m_timer.async_wait([state = m_state](const boost::system::error_code& ec) {
            if (ec || !state->socket) return;
            state->fired = true;
            boost::system::error_code ignored;
            state->socket->cancel(ignored);
        });
    }
    ~Watch() {
        m_state->socket = nullptr;
        m_timer.cancel();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The operation ended with this error because the limit passed.
    bool expired(const boost::system::error_code& ec) const {
        return m_state->fired && ec == asio::error::operation_aborted;
    }

private:
    struct State {
        explicit State(tcp::socket* s) : socket(s) {}
        tcp::socket* socket;
        bool fired = false;
    };
    std::shared_ptr<State> m_state;
    asio::steady_timer m_timer;
};

// The kernel's send buffer for a printer: small, so that what the kernel holds for a slow
// printer stays near what the printer has really taken (the auto-tuned default grows to
// megabytes, and a write time-out would then watch the buffer, not the printer).
constexpr int k_send_buffer = 32 * 1024;

Delivery connect_failure(const std::string& address, std::string_view cause, bool timed_out = false) {
    Delivery d;
    d.outcome = Delivery::Outcome::connect_failed;
    d.error = "Cannot connect to printer at " + address + ": " + std::string(cause);
    d.timed_out = timed_out;
    return d;
}

Delivery write_failure(std::string_view cause, bool timed_out = false) {
    Delivery d;
    d.outcome = Delivery::Outcome::write_failed;
    d.error = "Failed to write to printer: " + std::string(cause);
    d.timed_out = timed_out;
    return d;
}

// Writes every byte; a write that accepts nothing for the limit ends it. What the
// socket takes at once is written there and then: the timer is used only when the
// printer makes us wait.
Task<std::optional<Delivery>> write_all(tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds limit) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        auto remaining = asio::buffer(bytes.data() + sent, bytes.size() - sent);
        boost::system::error_code ec;
        size_t n = socket.write_some(remaining, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            Watch watch(socket, limit);
            std::tie(ec, n) = co_await socket.async_write_some(remaining, use_tuple);
            if (watch.expired(ec))
                co_return write_failure("timed out (no byte accepted for " + duration_text(limit) + ")", true);
        }
        if (ec) co_return write_failure(ec.message());
        if (n == 0) co_return write_failure("the printer accepted no bytes");
        sent += n;
    }
    co_return std::nullopt;
}

// Where acknowledgements are not counted, how long after the printer's close a reset still
// fails the job.
constexpr std::chrono::milliseconds k_reset_settle{50};

// How far the printer got, for a failure's cause.
std::string progress_text(std::optional<uint64_t> acknowledged, size_t total) {
    if (!acknowledged) return "before it had all " + std::to_string(total) + " bytes";
    return "after " + std::to_string(*acknowledged) + " of " + std::to_string(total) + " bytes";
}

// A connection the printer ended: once the reset was reported to one call, the next ones say
// "not connected".
bool is_reset(const boost::system::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected;
}

// The error the system holds for the socket (SO_ERROR), cleared by reading it: after the
// printer's close a reset shows only here, reads keep answering the close.
boost::system::error_code pending_error(tcp::socket& socket) {
    asio::detail::socket_option::integer<BOOST_ASIO_OS_DEF(SOL_SOCKET), SO_ERROR> option;
    boost::system::error_code ec;
    socket.get_option(option, ec);
    if (ec) return ec;
    return boost::system::error_code(option.value(), asio::error::get_system_category());
}

// What the printer sent since the last look, read and dropped: a byte left unread
// would turn our close into a reset that throws away the job's unsent tail.
enum class Input { none, closed, failed };
Input drop_input(tcp::socket& socket, boost::system::error_code& ec, std::string* heard) {
    uint8_t buffer[4096];
    for (size_t dropped = 0; dropped < 64 * 1024;) {
        size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (heard && heard->size() < 256) heard->append(reinterpret_cast<const char*>(buffer), n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            return Input::none;
        }
        if (ec == asio::error::eof) {
            ec.clear();
            return Input::closed;
        }
        if (ec) return Input::failed;
        dropped += n;
    }
    return Input::none;
}

// Writes every byte, half-closes and waits until the printer has them all: every byte
// (and the half-close) acknowledged by the printer's TCP stack, then its close of its
// side, or no reset within `close_grace`; where the system cannot count acknowledgements,
// the printer's close after our half-close. The write time-out counts from the last
// byte the printer acknowledged (from the last byte written where that is not known).
Task<std::optional<Delivery>> write_confirmed(tcp::socket& socket, std::string_view bytes, const Timeouts& timeouts,
                                              uint64_t& acknowledged_out, std::string* heard) {
    const size_t total = bytes.size();
    size_t written = 0;
    boost::system::error_code ec;
    // What the socket takes at once goes before the first look at what the printer sent: a
    // printer that resets at our bytes is then read as a reset, not met by the half-close.
    while (written < total) {
        size_t n = socket.write_some(asio::buffer(bytes.data() + written, total - written), ec);
        if (ec || n == 0) {
            ec.clear();  // would_block, or the loop below writes again and names what went wrong
            break;
        }
        written += n;
    }
    const auto handle = static_cast<std::uintptr_t>(socket.native_handle());

    std::optional<uint64_t> acknowledged;
    uint64_t progress_mark = 0;  // acknowledged bytes (or written, where not known) at the last progress
    auto progress_at = Clock::now();
    std::optional<Clock::time_point> all_acknowledged_at;
    std::optional<Clock::time_point> closed_at;  // the printer's close, where acknowledgements are not counted
    bool half_closed = false;
    bool printer_closed = false;
    bool printer_closed_early = false;  // before our half-close
    auto tick = std::chrono::milliseconds(1);

    auto failure = [&](std::string_view what) {
        return write_failure("the printer " + std::string(what) + " the connection " +
                             progress_text(acknowledged, total));
    };
    for (;;) {
        switch (drop_input(socket, ec, heard)) {
            case Input::none: break;
            case Input::closed:
                if (!printer_closed && !half_closed) printer_closed_early = true;
                printer_closed = true;
                break;
            case Input::failed:
                if (is_reset(ec)) co_return failure(printer_closed ? "closed" : "reset");
                co_return write_failure(ec.message());
        }
        while (written < total) {
            size_t n = socket.write_some(asio::buffer(bytes.data() + written, total - written), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec.clear();
                break;
            }
            if (is_reset(ec)) co_return failure(printer_closed ? "closed" : "reset");
            if (ec) co_return write_failure(ec.message());
            if (n == 0) co_return write_failure("the printer accepted no bytes");
            written += n;
        }
        if (written == total && !half_closed) {
            socket.shutdown(tcp::socket::shutdown_send, ec);
            if (is_reset(ec)) co_return failure(printer_closed ? "closed" : "reset");
            if (ec) co_return write_failure(ec.message());
            half_closed = true;
        }
        const auto now = Clock::now();
        acknowledged = platform::tcp_acknowledged(handle, written);
        acknowledged_out = acknowledged.value_or(0);
        const uint64_t mark = acknowledged ? *acknowledged : written;
        if (mark > progress_mark) {
            progress_mark = mark;
            progress_at = now;
        }
        if (half_closed) {
            if (acknowledged) {
                const bool all = *acknowledged == total;
                if (all && printer_closed) break;
                if (all && !all_acknowledged_at) all_acknowledged_at = now;
                if (all && now - *all_acknowledged_at >= timeouts.close_grace) break;
            } else {
                if (printer_closed_early) co_return failure("closed");
                // A printer that closed without reading sends a reset for our bytes right
                // after its close: give it that moment before taking the close as the answer.
                if (printer_closed && !closed_at) closed_at = now;
                if (closed_at) {
                    if (auto error = pending_error(socket)) {
                        if (is_reset(error)) co_return failure("closed");
                        co_return write_failure(error.message());
                    }
                }
                if (closed_at && now - *closed_at >= k_reset_settle) break;
            }
        }
        const auto left = timeouts.write_progress - (now - progress_at);
        if (left <= Clock::duration::zero()) {
            if (printer_closed) co_return failure("closed");
            co_return write_failure("timed out (no byte accepted for " + duration_text(timeouts.write_progress) + ")",
                                    true);
        }
        // Wait for room to write, for what the printer sends or its close, or for the
        // next look at the acknowledged count, whichever comes first.
        Clock::duration wait = left;
        if (closed_at) {
            wait = k_reset_settle - (now - *closed_at);
        } else if (all_acknowledged_at) {
            wait = timeouts.close_grace - (now - *all_acknowledged_at);
        } else if (acknowledged || written < total) {
            wait = std::min<Clock::duration>(tick, left);
            tick = std::min(tick * 2, std::chrono::milliseconds(50));
        }
        const auto limit = std::chrono::ceil<std::chrono::milliseconds>(wait);
        if (written < total || !printer_closed) {
            Watch watch(socket, limit);
            std::tie(ec) = co_await socket.async_wait(
                written < total ? tcp::socket::wait_write : tcp::socket::wait_read, use_tuple);
            if (ec && !watch.expired(ec)) {
                if (is_reset(ec)) co_return failure(printer_closed ? "closed" : "reset");
                co_return write_failure(ec.message());
            }
        } else {
            asio::steady_timer pause(socket.get_executor(), limit);
            std::tie(ec) = co_await pause.async_wait(use_tuple);
        }
    }
    acknowledged_out = total;
    co_return std::nullopt;
}

// Waits for a connect that start_connect() did not finish; ec is its outcome.
Task<boost::system::error_code> finish_connect(tcp::socket& socket, const tcp::endpoint& endpoint,
                                               platform::ConnectStart started) {
    if (started == platform::ConnectStart::not_started) {
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        co_return ec;
    }
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
    if (ec) co_return ec;
    co_return pending_error(socket);
}

// The answers that arrive within the limit, in the order asked; bytes that are not
// status answers (a printer's automatic status, noise) are passed over.
Task<PrinterStatus> read_status(tcp::socket& socket, std::chrono::milliseconds limit) {
    PrinterStatus status;
    std::optional<uint8_t>* slots[] = {&status.printer, &status.offline_cause, &status.paper};
    size_t filled = 0;
    Watch watch(socket, limit);
    while (filled < std::size(slots)) {
        uint8_t buffer[16];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) break;  // no answer in time, or the printer went: the write will tell
        for (size_t i = 0; i < n && filled < std::size(slots); ++i) {
            if (is_status_byte(buffer[i])) *slots[filled++] = buffer[i];
        }
    }
    co_return status;
}

}  // namespace

std::optional<std::string> status_refusal(const PrinterStatus& status) {
    if (status.cover_open()) return "Printer cover is open";
    if (status.paper_out()) return "Printer is out of paper";
    if (status.error()) return "Printer reports an error";
    if (status.offline()) return "Printer is offline";
    return std::nullopt;
}

std::string effective_address(std::string_view address) {
    std::string out(address);
    if (out.find(':') == std::string::npos) out += ":" + std::to_string(k_default_printer_port);
    return out;
}

namespace {

// The printer's answer to GS I 67: "_", the model name, NUL.
std::optional<std::string> model_name(std::string_view heard) {
    auto start = heard.find('_');
    if (start == std::string_view::npos) return std::nullopt;
    auto end = heard.find('\0', start);
    if (end == std::string_view::npos || end == start + 1 || end - start > 64) return std::nullopt;
    auto name = heard.substr(start + 1, end - start - 1);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return std::nullopt;
    return std::string(name);
}

// A probe asks the model name besides the status; a job sends its bytes and logs them.
enum class Purpose { job, probe };

Task<Delivery> connect_and_send(std::string address, std::string bytes, bool ask_status, Timeouts timeouts,
                                Purpose purpose) {
    auto target = effective_address(address);
    auto executor = co_await asio::this_coro::executor;

    auto parts = split_address(target);
    if (!parts) co_return connect_failure(target, "invalid port value");
    // The resolver would take an empty name for this machine itself.
    if (parts->host.empty()) co_return connect_failure(target, "could not resolve to any address");

    auto timed_out_text = [&] {
        return "Connection timed out (no answer within " + duration_text(timeouts.connect) + ")";
    };
    tcp::socket socket(executor);
    boost::system::error_code ec;
    boost::system::error_code literal_ec;
    auto literal = asio::ip::make_address(parts->host, literal_ec);
    if (!literal_ec) {
        tcp::endpoint endpoint(literal, parts->port);
        ec = platform::open_connection(socket, endpoint.protocol(), k_send_buffer);
        if (ec) co_return connect_failure(target, ec.message());
        // Not async_connect alone: it takes a turn of the loop even when the printer has
        // answered at once, 26 system calls per receipt instead of 22.7 (bench/README.md).
        const auto started = platform::start_connect(socket, endpoint, ec);
        if (started == platform::ConnectStart::in_progress || started == platform::ConnectStart::not_started) {
            Watch watch(socket, timeouts.connect);
            auto connecting = finish_connect(socket, endpoint, started);
            ec = co_await std::move(connecting);
            if (watch.expired(ec)) co_return connect_failure(target, timed_out_text(), true);
        }
    } else {
        tcp::resolver resolver(executor);
        auto service = std::to_string(parts->port);
        auto [resolve_ec, endpoints] =
            co_await resolver.async_resolve(parts->host, service, tcp::resolver::numeric_service, use_tuple);
        if (is_name_not_found(resolve_ec) || (!resolve_ec && endpoints.empty())) {
            co_return connect_failure(target, "could not resolve to any address");
        }
        if (resolve_ec) co_return connect_failure(target, resolve_ec.message());
        // Each resolved address in turn until one accepts, all within one time-out; the
        // error is the last attempt's.
        Watch watch(socket, timeouts.connect);
        for (const auto& entry : endpoints) {
            socket.close(ec);
            std::tie(ec) = co_await socket.async_connect(entry.endpoint(), use_tuple);
            if (watch.expired(ec)) co_return connect_failure(target, timed_out_text(), true);
            if (!ec) break;
        }
        if (!ec) socket.non_blocking(true, ec);
        if (!ec) socket.set_option(asio::socket_base::send_buffer_size(k_send_buffer), ec);
    }
    if (ec) co_return connect_failure(target, ec.message());

    Delivery delivery;
    if (ask_status) {
        auto asked = write_all(socket, k_status_query, timeouts.write_progress);
        if (auto failed = co_await std::move(asked)) co_return std::move(*failed);
        auto reading = read_status(socket, timeouts.status_answer);
        auto status = co_await std::move(reading);
        if (status.answered()) {
            if (auto refusal = status_refusal(status)) {
                log::info(k_log, "Printer at {} refused the job: {}", target, *refusal);
                delivery.outcome = Delivery::Outcome::refused;
                delivery.error = std::move(*refusal);
                delivery.status = status;
                co_return delivery;
            }
            if (status.paper_near_end()) log::info(k_log, "Printer at {}: {}", target, k_paper_low_note);
            delivery.status = status;
        }
    }

    delivery.written = bytes.size();
    std::string heard;
    auto writing =
        write_confirmed(socket, bytes, timeouts, delivery.acknowledged, purpose == Purpose::probe ? &heard : nullptr);
    if (auto failed = co_await std::move(writing)) {
        failed->status = delivery.status;
        failed->written = delivery.written;
        failed->acknowledged = delivery.acknowledged;
        co_return std::move(*failed);
    }
    if (purpose == Purpose::job) log::info(k_log, "Sent {} bytes to printer at {}", bytes.size(), target);
    if (purpose == Purpose::probe) delivery.model = model_name(heard);
    socket.close();
    co_return delivery;
}

}  // namespace

Task<Delivery> deliver(std::string address, std::string bytes, bool ask_status, Timeouts timeouts) {
    return connect_and_send(std::move(address), std::move(bytes), ask_status, timeouts, Purpose::job);
}

Task<Delivery> probe(std::string address, bool ask_status, Timeouts timeouts) {
    std::string ask = ask_status ? std::string(k_model_query) : std::string();
    return connect_and_send(std::move(address), std::move(ask), ask_status, timeouts, Purpose::probe);
}

Task<Status> send_to_printer(std::string address, std::string bytes) {
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto delivering = deliver(std::move(address), std::move(bytes), false, Timeouts{});
    auto spawned = asio::co_spawn(strand, std::move(delivering), asio::use_awaitable);
    auto delivery = co_await std::move(spawned);
    if (!delivery.ok()) co_return fail(std::move(delivery.error));
    co_return Status{};
}

}  // namespace korvel::printer
