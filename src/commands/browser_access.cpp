#include "commands/browser_access.hpp"

#include <algorithm>
#include <cctype>

#ifndef KORVEL_POS_ORIGIN
#error "KORVEL_POS_ORIGIN is set by the build"
#endif

namespace korvel::commands::browser_access {

std::string default_origin() { return KORVEL_POS_ORIGIN; }

Result<std::string> normalise_origin(std::string_view text) {
    auto refuse = [&](std::string_view why) {
        return fail("Not an origin: '" + std::string(text) + "' (" + std::string(why) + ")");
    };
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return refuse("expected https://host or https://host:port");
    auto scheme = lower(text.substr(0, sep));
    if (scheme != "https" && scheme != "http") return refuse("the scheme must be https or http");
    auto rest = text.substr(sep + 3);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty()) return refuse("no host");
    if (rest.find_first_of("/?#@") != std::string_view::npos) return refuse("an origin has no path, query or user");
    // Only host and port: a path, query or user part would make the policy entry a pattern
    // that means something else than the page's origin.
    auto host_end = rest.rfind(':');
    std::string_view host = rest, port;
    if (host_end != std::string_view::npos && rest.find(']') == std::string_view::npos) {
        host = rest.substr(0, host_end);
        port = rest.substr(host_end + 1);
    }
    auto host_char = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; };
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char) || host.front() == '.' ||
        host.front() == '-') {
        return refuse("the host may hold only letters, digits, '-' and '.'");
    }
    if (host_end != std::string_view::npos) {
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
            return refuse("the port must be a number from 1 to 65535");
        }
    }
    std::string origin = scheme + "://" + lower(host);
    if (!port.empty()) origin += ":" + std::string(port);
    return origin;
}

bool list_names(const std::vector<std::string>& list, const std::string& origin) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
        return entry == origin || entry == origin + "/" || entry == "*";
    });
}

bool loopback_granted(const EffectiveLists& lists, const std::string& origin) {
    if (list_names(lists.loopback_blocked, origin)) return false;
    if (list_names(lists.loopback_allowed, origin)) return true;
    if (list_names(lists.local_blocked, origin)) return false;
    return list_names(lists.local_allowed, origin);
}

std::string status_text(const std::string& origin, const std::vector<BrowserPolicyState>& states) {
    std::string text = "Browser access for " + origin + ":";
    for (const auto& state : states) {
        text +=
            "\n  " + state.browser + ": " + (state.in_place ? "allowed" : "not allowed") + " (" + state.location + ")";
        if (!state.note.empty()) text += "; " + state.note;
    }
    return text;
}

nlohmann::ordered_json status_reply(const std::string& origin, const std::vector<BrowserPolicyState>& states) {
    nlohmann::ordered_json browsers = nlohmann::ordered_json::array();
    for (const auto& state : states) {
        browsers.push_back({{"browser", state.browser},
                            {"inPlace", state.in_place},
                            {"location", state.location},
                            {"note", state.note}});
    }
    return {{"origin", origin}, {"command", allow_command(origin)}, {"browsers", std::move(browsers)}};
}

Task<Result<nlohmann::ordered_json>> cmd_get_browser_access(Runtime& runtime) {
    auto job = []() -> Result<nlohmann::ordered_json> {
        auto origin = default_origin();
        auto states = status(origin);
        if (!states) return fail(states.error());
        return status_reply(origin, *states);
    };
    auto result = co_await run_blocking(runtime.blocking_pool(), std::move(job));
    if (!result) co_return fail(result.error());
    co_return std::move(*result);
}

}  // namespace korvel::commands::browser_access
