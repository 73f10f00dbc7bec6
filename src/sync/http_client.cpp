/*
 * Pure checks and texts around the cloud API's GET, with no I/O or shared state. Header lines are
 * tested for control bytes, and a URL's scheme is admitted only as https, or as http once the host
 * counts as loopback. Status codes are turned into reason phrases separately.
 */
#include "sync/http_client.hpp"

#include "sync/http_rules.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>

namespace korvel::sync {

namespace http = boost::beast::http;

bool is_clean_header_line(std::string_view line) {
    for (unsigned char c : line) {
        // Bytes are read unsigned, so UTF-8 above 0x7f passes; a CR or LF, which would start
        // another header, does not.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool is_loopback_host(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.ends_with('.')) name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost") || name == "[::1]") return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(name, ec);
    return !ec && address.is_loopback();
}

Status check_scheme(const std::string& url, const std::string& scheme, const std::string& host) {
    if (scheme != "http" && scheme != "https") return fail("unsupported URL scheme '" + scheme + "' in '" + url + "'");
    if (scheme == "http" && !is_loopback_host(host)) {
        return fail("refusing plain http to '" + host +
                    "': the access token would cross the network in clear text; use an https URL "
                    "(plain http is allowed only on loopback)");
    }
    return {};
}

std::string_view reason_phrase(long status) {
    constexpr std::string_view unknown = "<unknown status code>";
    // Beast lacks a few registered codes, and names some that no registry holds.
    switch (status) {
        case 103: return "Early Hints";
        case 418: return "I'm a teapot";
        case 425: return "Too Early";
        case 444:
        case 499:
        case 599: return unknown;
    }
    // Checked before the cast, which would turn a negative status into a large unsigned code.
    if (status < 0 || status > 999) return unknown;
    auto code = http::int_to_status(static_cast<unsigned>(status));
    if (code == http::status::unknown) return unknown;
    auto phrase = http::obsolete_reason(code);
    return {phrase.data(), phrase.size()};
}

}  // namespace korvel::sync
