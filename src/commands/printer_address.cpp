/*
 * Decides by text rules alone whether a typed printer address is acceptable, with no name lookup
 * or connection. The address is split at its first colon, the port is checked, then the host, and
 * a host of only digits and dots must also pass as a full IPv4 literal.
 */
#include "commands/printer_address.hpp"

#include <charconv>
#include <string>

namespace korvel::commands {

bool is_host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_valid_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "9100x"; an empty text or an overflowing number
    // fails through ec. Leading zeros pass, so "0080" is 80.
    return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

Status check_printer_address(std::string_view connection_type, std::string_view address) {
    if (connection_type != "network") return {};
    auto refuse = [&] {
        return fail("'" + std::string(address) +
                    "' is not a network printer address: give a host name or IPv4 address, optionally with a port "
                    "from 1 to 65535, such as 192.168.1.50 or printer.local:9100");
    };
    std::string_view host = address;
    // "printer:" is refused for its empty port, and "::1" because ":1" is not a number.
    if (auto colon = address.find(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        if (!is_valid_port(address.substr(colon + 1))) return refuse();
    }
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' || host.back() == '-') {
        return refuse();
    }
    bool digits_and_dots = true;
    for (char c : host) {
        // The shared character test allows '_', but a printer host may not contain it.
        if (!is_host_character(c) || c == '_') return refuse();
        if (c != '.' && (c < '0' || c > '9')) digits_and_dots = false;
    }
    if (digits_and_dots) {
        // All digits: it must be a whole IPv4 literal, not "300.1" or "10.0.0".
        int parts = 0;
        std::string_view rest = host;
        while (true) {
            auto dot = rest.find('.');
            auto part = rest.substr(0, dot);
            unsigned value = 0;
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
            // A trailing dot, as in "10.0.0.1.", leaves an empty last part and is refused here.
            if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return refuse();
            ++parts;
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        if (parts != 4) return refuse();
    }
    return {};
}

}  // namespace korvel::commands
