/*
 * Builds the answer to a request for one of the program's own pages and decides which bridge
 * commands a page may call. serve_page() looks the path up among the embedded pages, draws one
 * nonce, passes it to page_policy() and writes the same nonce into the body. Body and policy
 * therefore belong together and fit only within one response.
 */
#include "shell/page.hpp"

#include "platform/base64.hpp"
#include "platform/random.hpp"
#include "shell/assets.hpp"
#include "state/product.hpp"

#include <algorithm>
#include <string>

namespace korvel::shell {
namespace {

// The LAN address goes into the policy text: only a dotted IPv4 address may.
bool dotted_ipv4(std::string_view text) {
    // A new source needs a space and a new directive a semicolon, so digits and dots can add
    // neither. An empty address is refused too, which leaves the policy without the print server.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

std::string policy_text(const std::vector<config::Directive>& policy) {
    std::string text;
    for (const auto& directive : policy) {
        if (!text.empty()) text += "; ";
        text += directive.name;
        for (const auto& source : directive.sources) text += " " + source;
    }
    return text;
}

std::string page_policy(std::string_view script_sha256, std::string_view style_nonce, std::string_view local_ip) {
    auto policy = config::base_policy();
    for (auto& directive : policy) {
        if (directive.name == "script-src") directive.sources.push_back("'sha256-" + std::string(script_sha256) + "'");
        if (directive.name == "style-src") directive.sources.push_back("'nonce-" + std::string(style_nonce) + "'");
        if (directive.name == "img-src" && dotted_ipv4(local_ip)) {
            directive.sources.push_back("http://" + std::string(local_ip) + ":" + std::to_string(k_print_server_port));
        }
    }
    return policy_text(policy);
}

std::string fresh_nonce() { return platform::base64_encode(platform::random_bytes(16)); }

std::optional<Page> serve_page(std::string_view path, std::string_view local_ip) {
    if (path == "/") path = "/index.html";
    auto asset = std::find_if(assets::pages.begin(), assets::pages.end(),
                              [&](const assets::EmbeddedPage& p) { return p.path == path; });
    if (asset == assets::pages.end()) return std::nullopt;
    auto nonce = fresh_nonce();
    Page page{std::string(asset->html), "text/html; charset=utf-8", page_policy(asset->script_sha256, nonce, local_ip)};
    // The nonce must be the one given to page_policy() above, or the browser drops the styles.
    // Searching on from behind the inserted nonce keeps the new text from being scanned again.
    for (auto at = page.body.find(k_style_nonce_token); at != std::string::npos;
         at = page.body.find(k_style_nonce_token, at + nonce.size())) {
        page.body.replace(at, k_style_nonce_token.size(), nonce);
    }
    return page;
}

bool page_may_call(std::string_view page_url, std::string_view command) {
    // The query and fragment do not make another page.
    auto document = page_url.substr(0, page_url.find_first_of("?#"));
    bool offline_page = document == k_offline_page_url;
    bool offline_command = command == k_cmd_get_pos_outage || command == k_cmd_retry_pos;
    // cmd_show_status is the one name open to both sides: the status page gets false for
    // cmd_retry_pos, the offline page gets true.
    if (offline_page) return offline_command || command == "cmd_show_status";
    return !offline_command;
}

}  // namespace korvel::shell
