#include "http_server/host_check.hpp"

#include "commands/allowed_hosts.hpp"
#include "platform/host_identity.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <mutex>

namespace korvel::http_server {
namespace {

namespace ip = boost::asio::ip;

bool same_address(const ip::address& a, const ip::address& b) {
    // IPv6 zones (scope ids) do not take part: fe80::1%eth0 is that address.
    if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
    return a == b;
}

// The interface addresses, read again (at most once a second) when a literal is not among them,
// so an address that DHCP gives the till later is still its own.
class LocalAddresses {
public:
    // A hit costs only a search of the cached list. The lock is held through a refresh as well, so
    // callers that arrive meanwhile wait and then search the new list.
    bool contains(const ip::address& address) {
        std::lock_guard guard(m_mutex);
        if (holds(address)) return true;
        auto now = std::chrono::steady_clock::now();
        // m_last_read means nothing before the first read, hence m_read. Both are set before the
        // read, so a failed one also counts towards the limit.
        if (m_read && now - m_last_read < std::chrono::seconds(1)) return false;
        m_read = true;
        m_last_read = now;
        // When the read fails the list stays empty, and until the next read only loopback
        // addresses count as local.
        m_addresses.clear();
        if (auto texts = platform::interface_addresses()) {
            for (const auto& text : *texts) {
                boost::system::error_code ec;
                auto parsed = ip::make_address(text, ec);
                if (!ec) m_addresses.push_back(parsed);
            }
        }
        return holds(address);
    }

private:
    bool holds(const ip::address& address) const {
        return std::any_of(m_addresses.begin(), m_addresses.end(),
                           [&](const ip::address& a) { return same_address(a, address); });
    }

    std::mutex m_mutex;
    std::vector<ip::address> m_addresses;  // guarded by m_mutex
    std::chrono::steady_clock::time_point m_last_read;
    bool m_read = false;
};

// The machine's host name, lower case; read once, as the local addresses are kept.
const std::string& machine_name() {
    static const std::string name = commands::normalise_host_name(platform::host_name());
    return name;
}

LocalAddresses& local_addresses() {
    static LocalAddresses addresses;
    return addresses;
}

bool is_local(const ip::address& address) {
    if (address.is_loopback()) return true;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        auto v4 = ip::make_address_v4(ip::v4_mapped, address.to_v6());
        if (v4.is_loopback()) return true;
        return local_addresses().contains(v4);
    }
    return local_addresses().contains(address);
}

bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool name_allowed(const std::string& name, const Shared<AppState>& state) {
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    const auto& machine = machine_name();
    if (!machine.empty()) {
        if (name == machine || name == machine + ".local") return true;
        // A host name given as a full domain name is also known by its first label.
        auto dot = machine.find('.');
        if (dot != std::string::npos && name == machine.substr(0, dot) + ".local") return true;
    }
    return state.with([&](const AppState& s) {
        const auto& names = s.allowed_host_names;
        return std::find(names.begin(), names.end(), name) != names.end();
    });
}

}  // namespace

bool is_allowed_host(std::string_view host, const Shared<AppState>& state) {
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    if (host.empty()) return false;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
        auto literal = host.substr(1, close - 1);
        literal = literal.substr(0, literal.find('%'));  // a zone id, "%25eth0" in a URL
        boost::system::error_code ec;
        auto address = ip::make_address_v6(std::string(literal), ec);
        return !ec && is_local(address);
    }
    auto colon = host.find(':');
    auto name = host.substr(0, colon);
    if (colon != std::string_view::npos && !is_port(host.substr(colon + 1))) return false;
    boost::system::error_code ec;
    auto address = ip::make_address_v4(std::string(name), ec);
    if (!ec) return is_local(address);
    auto normal = commands::normalise_host_name(name);
    return !normal.empty() && name_allowed(normal, state);
}

}  // namespace korvel::http_server
