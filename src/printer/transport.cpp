#include "printer/transport.hpp"

#include "runtime/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <optional>

namespace korvel::printer {
namespace {

using asio::ip::tcp;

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
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size())
        return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), port};
}

bool is_name_not_found(const boost::system::error_code& ec) {
    return ec == asio::error::host_not_found || ec == asio::error::no_data;
}

std::string connect_failure(const std::string& address, std::string_view cause) {
    return "Cannot connect to printer at " + address + ": " + std::string(cause);
}

}  // namespace

std::string effective_address(std::string_view address) {
    std::string out(address);
    if (out.find(':') == std::string::npos) out += ":" + std::to_string(k_default_printer_port);
    return out;
}

Task<Status> send_to_printer(std::string address, std::string bytes) {
    auto target = effective_address(address);
    auto executor = co_await asio::this_coro::executor;

    auto parts = split_address(target);
    if (!parts) co_return fail(connect_failure(target, "invalid port value"));
    // The resolver would take an empty name for this machine itself.
    if (parts->host.empty()) co_return fail(connect_failure(target, "could not resolve to any address"));

    tcp::socket socket(executor);
    boost::system::error_code ec;
    boost::system::error_code literal_ec;
    auto literal = asio::ip::make_address(parts->host, literal_ec);
    if (!literal_ec) {
        tcp::endpoint endpoint(literal, parts->port);
        std::tie(ec) = co_await socket.async_connect(endpoint, use_tuple);
    } else {
        tcp::resolver resolver(executor);
        auto service = std::to_string(parts->port);
        auto [resolve_ec, endpoints] =
            co_await resolver.async_resolve(parts->host, service, tcp::resolver::numeric_service, use_tuple);
        if (is_name_not_found(resolve_ec) || (!resolve_ec && endpoints.empty())) {
            co_return fail(connect_failure(target, "could not resolve to any address"));
        }
        if (resolve_ec) co_return fail(connect_failure(target, resolve_ec.message()));
        // Each resolved address in turn until one accepts; the error is the last attempt's.
        std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, use_tuple);
    }
    if (ec) co_return fail(connect_failure(target, ec.message()));

    size_t sent = 0;
    while (sent < bytes.size()) {
        auto remaining = asio::buffer(bytes.data() + sent, bytes.size() - sent);
        auto [write_ec, n] = co_await socket.async_write_some(remaining, use_tuple);
        if (write_ec) co_return fail("Failed to write to printer: " + write_ec.message());
        if (n == 0) co_return fail("Failed to write to printer: the printer accepted no bytes");
        sent += n;
    }
    log::info(log::Target::thermal, "Sent {} bytes to printer at {}", bytes.size(), target);

    // A plain close: nothing flushed, half-closed or read back.
    socket.close(ec);
    co_return Status{};
}

}  // namespace korvel::printer
