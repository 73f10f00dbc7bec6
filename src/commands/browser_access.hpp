// Browser access: the managed browser policies that let the hosted POS's pages reach the
// print server on this computer without the browsers' "Apps on device" prompt.
//
// Chromium-based browsers ask the user before a public page may reach loopback or the
// local network (Local Network Access); their enterprise policies below grant it per
// origin. We only add the POS origin to them: the print server's own origin list still
// decides who may print. On Linux the policies live in a file of ours in each browser's
// managed policy folder; on Windows in the browsers' policy keys of the registry. Calls
// block on file or registry work: run them on the calling thread of a one-shot command
// or on the blocking pool.
#pragma once

#include "runtime/expected.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::commands::browser_access {

// Loopback (127.0.0.1, ::1, localhost), the local network (the till's LAN address, for
// pages that reach it by that address), and the older policy that covers both. Where a
// browser knows the first two they take precedence over the third.
inline constexpr std::array<std::string_view, 3> k_policy_names = {
    "LoopbackNetworkAllowedForUrls", "LocalNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls"};

// Where one browser stands for one origin.
struct BrowserPolicyState {
    std::string browser;    // "Chromium", "Google Chrome", "Microsoft Edge"
    std::string location;   // the file or registry key that holds (or would hold) ours
    bool in_place = false;  // the browser, reading its policies as it does, grants the origin loopback access
    std::string note;       // why not, when something else decides (empty otherwise)
};

// The origin of the hosted POS this build allows.
std::string default_origin();

// An origin as the policies and the print server compare it: "https://host" or
// "https://host:port" (http too), scheme and host in lower case, no path. Refuses
// anything else with a one-line reason.
[[nodiscard]] Result<std::string> normalise_origin(std::string_view text);

// Windows has the user's policies and the machine's; automatic is the machine's for an
// administrator, else the user's. Linux has only the machine's folders (automatic).
enum class PolicyScope { automatic, user, machine };

// Adds the origin to the policies of every browser; the reply names where.
[[nodiscard]] Result<std::string> allow(const std::string& origin, PolicyScope scope = PolicyScope::automatic);
// Takes the origin out again, leaving every other entry as it was.
[[nodiscard]] Result<std::string> remove(const std::string& origin, PolicyScope scope = PolicyScope::automatic);
// Per browser, whether the origin is granted.
[[nodiscard]] Result<std::vector<BrowserPolicyState>> status(const std::string& origin);

// The command that grants it on this platform, as a user types it ("sudo korvel-pos
// browser-access allow" on Linux), with --origin when the origin is not the default.
std::string allow_command(const std::string& origin);

// The lines `browser-access status` prints.
std::string status_text(const std::string& origin, const std::vector<BrowserPolicyState>& states);
// The reply of cmd_get_browser_access: {"origin", "command", "browsers": [{"browser",
// "inPlace", "location", "note"}]}.
nlohmann::ordered_json status_reply(const std::string& origin, const std::vector<BrowserPolicyState>& states);

// The status page's view of it (the default origin), read on the blocking pool.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> cmd_get_browser_access(Runtime& runtime);

// Whether an origin list (as a policy holds it) names the origin: the exact origin, the
// same with a trailing "/", or "*".
bool list_names(const std::vector<std::string>& list, const std::string& origin);

// Whether the origin is granted loopback access given the effective lists of the four
// policies that decide it, in the browsers' order of precedence (LoopbackNetworkBlocked,
// LoopbackNetworkAllowed, LocalNetworkAccessBlocked, LocalNetworkAccessAllowed).
struct EffectiveLists {
    std::vector<std::string> loopback_blocked, loopback_allowed, local_blocked, local_allowed;
};
bool loopback_granted(const EffectiveLists& lists, const std::string& origin);

}  // namespace korvel::commands::browser_access
