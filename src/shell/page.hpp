// Serving the embedded status page: the body with a fresh nonce in its style element
// and the content security policy for that one response (the configured policy plus
// the script's hash, the nonce and the print server on the LAN address, where the
// page loads its QR image from). Pure apart from the random nonce; any thread.
#pragma once

#include "shell/config.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::shell {

inline constexpr std::string_view k_style_nonce_token = "KORVEL_STYLE_NONCE";

struct Page {
    std::string body;
    std::string content_type;
    std::string content_security_policy;
};

// "directive source source; directive ..." in the given order.
std::string policy_text(const std::vector<config::Directive>& policy);

// The configured policy with the serve-time additions.
std::string page_policy(std::string_view script_sha256, std::string_view style_nonce, std::string_view local_ip);

// 128 random bits in Base64.
std::string fresh_nonce();

// The page for a request path of the own origin ("/" or "/index.html" for the status
// page, "/offline.html"); nullopt for anything else.
std::optional<Page> serve_page(std::string_view path, std::string_view local_ip);

// Where the POS window goes when the hosted POS cannot be loaded.
inline constexpr std::string_view k_offline_page_url = "korvel://localhost/offline.html";

// The commands of the offline page, which act on the POS window.
inline constexpr std::string_view k_cmd_get_pos_outage = "cmd_get_pos_outage";
inline constexpr std::string_view k_cmd_retry_pos = "cmd_retry_pos";

// Whether the document at page_url (a page the bridge admits) may call the command:
// the offline page reaches only its own commands and cmd_show_status, and its own
// commands are refused to every other page.
bool page_may_call(std::string_view page_url, std::string_view command);

}  // namespace korvel::shell
