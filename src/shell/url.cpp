/*
 * Reads scheme, host and port out of addresses for the shell's decisions about origins and links.
 * split does the parsing, and parse_absolute_url, origin_of and bridge_may_admit all start from
 * it, so they refuse the same malformed input. Case, leading zeros in a port and default ports are
 * evened out there, which lets origins be compared as strings. plain_mailto works on the text
 * itself and rebuilds a mail link from the pieces it keeps. Nothing here holds state.
 */
#include "shell/url.hpp"

#include "shell/config.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace korvel::shell {
namespace {

// Path, query and user info are not kept. An empty port means that none was given or that it was
// the scheme's default.
struct Parts {
    std::string scheme;  // lower case
    bool has_authority = false;
    std::string host;  // lower case
    std::string port;  // digits, default port removed
};

// These schemes get the browsers' special treatment in split: a backslash counts as a slash, and a
// host is required except for file.
bool special(std::string_view scheme) {
    for (auto s : {"http", "https", "ws", "wss", "ftp", "file"}) {
        if (scheme == s) return true;
    }
    return false;
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return "";
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7f can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    auto junk = [](unsigned char c) { return c <= 0x20; };
    while (!text.empty() && junk(text.front())) text.remove_prefix(1);
    while (!text.empty() && junk(text.back())) text.remove_suffix(1);
    return text;
}

bool forbidden_host_char(unsigned char c) {
    static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
    return c < 0x20 || c == 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<Parts> split(std::string_view text) {
    text = trim(text);
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    Parts parts;
    for (unsigned char c : text.substr(0, colon)) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = lower(text.substr(0, colon));
    auto rest = text.substr(colon + 1);
    bool is_special = special(parts.scheme);
    if (is_special) {
        // Browsers read any run of slashes (and backslashes) after a special scheme as "//".
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        parts.has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        parts.has_authority = true;
    }
    if (!parts.has_authority) return parts;

    auto end = rest.find_first_of(is_special ? "/\\?#" : "/?#");
    auto authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay part of the host, and colons inside them are not taken for the port
        // separator: [::1]:8080 gives host [::1] and port 8080.
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        for (unsigned char ch : host) {
            if (forbidden_host_char(ch)) return std::nullopt;
        }
    } else {
        for (unsigned char ch : host) {
            if (forbidden_host_char(ch)) return std::nullopt;
        }
    }
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    if (!port.empty()) {
        // Leading zeros go before the length check, which in turn keeps stoul within range. For
        // https, 00443 becomes 443 and is then dropped as the default; 000 becomes 0.
        auto digits = port.find_first_not_of('0');
        std::string_view value = digits == std::string_view::npos ? "0" : port.substr(digits);
        if (value.size() > 5 || std::stoul(std::string(value)) > 65535) return std::nullopt;
        port = value;
    }
    parts.host = lower(host);
    parts.port = port == default_port(parts.scheme) ? "" : std::string(port);
    if (is_special && parts.scheme != "file" && parts.host.empty()) return std::nullopt;
    return parts;
}

}  // namespace

// The result is the caller's text with only its ends trimmed; case, port and user info stay as
// written.
std::optional<std::string> parse_absolute_url(std::string_view text) {
    if (!split(text)) return std::nullopt;
    return std::string(trim(text));
}

std::optional<std::string> origin_of(std::string_view url) {
    auto parts = split(url);
    if (!parts || !parts->has_authority || parts->host.empty()) return std::nullopt;
    std::string origin = parts->scheme + "://" + parts->host;
    if (!parts->port.empty()) origin += ":" + parts->port;
    return origin;
}

// Admits the program's own two origins, https on any host, and http on loopback only. The own
// origins are compared as exact text, so the argument should be in the form origin_of returns.
bool bridge_may_admit(std::string_view origin) {
    auto parts = split(origin);
    if (!parts || !parts->has_authority || parts->host.empty()) return false;
    if (origin == config::own_origin || origin == config::own_origin_https) return true;
    if (parts->scheme == "https") return true;
    if (parts->scheme != "http") return false;
    const auto& host = parts->host;
    if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (!host.starts_with("127.")) return false;
    int parts_seen = 0;
    size_t start = 0;
    while (start <= host.size()) {
        auto end = host.find('.', start);
        auto part = host.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts_seen;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts_seen == 4;
}

// Keeps the address and the subject and body fields; others, such as cc or attach, are left out. A
// control character anywhere refuses the whole link.
std::optional<std::string> plain_mailto(std::string_view uri) {
    constexpr std::string_view scheme = "mailto:";
    if (uri.size() < scheme.size() || lower(uri.substr(0, scheme.size())) != scheme) return std::nullopt;
    for (unsigned char c : uri) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    auto rest = uri.substr(scheme.size());
    auto query_start = rest.find('?');
    auto address = rest.substr(0, query_start);
    address = address.substr(0, address.find('#'));
    std::string out = std::string(scheme) + std::string(address);
    if (query_start == std::string_view::npos) return out;
    auto query = rest.substr(query_start + 1);
    query = query.substr(0, query.find('#'));
    // The first kept field follows '?', later ones '&', whatever was dropped before them:
    // ?cc=x&subject=Hi&body=Yo becomes ?subject=Hi&body=Yo.
    char separator = '?';
    while (!query.empty()) {
        auto amp = query.find('&');
        auto field = query.substr(0, amp);
        // Only the name is lowered for the comparison; the field is copied as written. A
        // percent-encoded name does not match and is dropped.
        auto name = lower(field.substr(0, field.find('=')));
        if (name == "subject" || name == "body") {
            out += separator;
            out += field;
            separator = '&';
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace korvel::shell
