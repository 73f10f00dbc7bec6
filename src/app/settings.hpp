// The program's own addresses (the web POS and the cloud API) as settings, and the
// path by which a setting changed elsewhere reaches the running program.
//
// Precedence of an address: its environment variable (POS_URL, CLOUD_API_URL) > the
// user's stored setting (table settings, keys app.pos_url / app.cloud_url) > the fleet
// defaults (platform/fleet_defaults.hpp, read once at start) > the built-in default.
//
// A one-shot command that changed a setting calls notify_running(key); the running
// program (the holder of the local channel) reloads that key from the store with its
// entry in the table of reloaders (settings.cpp), which is the one line a new setting adds.
#pragma once

#include "commands/printer_address.hpp"
#include "database/store.hpp"
#include "platform/fleet_defaults.hpp"
#include "platform/local_channel.hpp"
#include "runtime/expected.hpp"
#include "state/command_context.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::app {

// Keys of the running program's reload requests: a settings key or a group of them.
inline constexpr std::string_view k_printer_settings = "printer";
inline constexpr std::string_view k_pairing_settings = "pairing";
inline constexpr std::string_view k_pos_url_key = "app.pos_url";
inline constexpr std::string_view k_cloud_url_key = "app.cloud_url";
inline constexpr std::string_view k_allowed_hosts_settings = "server.allowed_hosts";
inline constexpr std::string_view k_receipt_settings = "receipt";
inline constexpr std::string_view k_lan_access_settings = "server.lan_access";
// Not a setting: the store was repaired, and a running program without one opens it.
inline constexpr std::string_view k_store_reopen = "store";

enum class Address { pos, cloud };

struct ResolvedAddress {
    std::string value;
    std::string_view source;  // "environment", "saved", "fleet defaults" or "built-in"
};

// The fleet defaults, read on the first call (start-up) and kept.
const platform::FleetDefaults& fleet_defaults();

// The address by the precedence above, from the values given.
[[nodiscard]] ResolvedAddress resolve_address(Address which, const std::optional<std::string>& stored,
                                              const platform::FleetDefaults& defaults);

// The address from the environment, the store (connection held by the caller) and the fleet.
[[nodiscard]] ResolvedAddress load_address(Address which, db::Connection& connection);

// An address people may give: http or https with a host. The refusal says what is accepted.
[[nodiscard]] Status check_address(std::string_view url);

// A printer address for its connection type, as people type it (the status windows check
// the same).
using commands::check_printer_address;

// Checks and stores the address, then applies it to AppState: "POS address saved" /
// "Cloud address saved" (with a note when the environment variable overrides it), the
// refusal of a bad address, or "... not saved: " and the store's failure.
[[nodiscard]] Task<Result<std::string>> cmd_set_address(CommandContext ctx, Address which, std::string url);

// For the status page: the addresses with their sources and whether their environment
// variable is set, the pairing (paired, shop id; never the token) and the last sync's
// outcome of this run ({"result": text or null, "failed": bool}).
nlohmann::ordered_json app_settings_reply(const AppState& state);

// The running program's side of the channel. Claimed first thing at start, so that a
// second start is seen before it opens anything; the state and the desktop's hooks are
// attached when they exist (until then a request is answered "starting").
class RunningCopy {
public:
    struct Hooks {
        std::function<void(std::string_view key)> applied;  // after AppState took the change
        std::function<bool(std::string_view label)> show;   // false: no such window here
    };

    void attach(SharedState state, db::DbHandle db);
    void set_hooks(Hooks hooks);

    //   "reload <key>" -> "applied" | "unknown"     "show <label>" -> "shown" | "no window"
    std::string answer(std::string_view request);

private:
    std::mutex m_mutex;
    SharedState m_state;  // guarded by m_mutex, like the two below
    db::DbHandle m_db;
    Hooks m_hooks;
};

// Reloads one key (or group) from the store into AppState; false for an unknown key or
// when the store is absent.
bool reload_setting(const SharedState& state, const db::DbHandle& db, std::string_view key);

// Claims this user's channel for the running program (platform/local_channel.hpp).
[[nodiscard]] platform::ChannelClaim claim_running_copy(std::shared_ptr<RunningCopy> copy);

// A later start hands over: asks the running copy to show the window, retrying while it
// is still starting. The running copy's answer, or the failure.
[[nodiscard]] Result<std::string> ask_running_copy_to_show(std::string_view label);

// A second start of the desktop program: the running copy shows the window and this one
// ends (0; 1 when the running copy does not answer).
[[nodiscard]] int hand_over(std::string_view label);

// Asks the running program to reload the key; true when it answered "applied".
bool notify_running(std::string_view key);

// The reply of a one-shot command after notify_running: "X saved" becomes "X saved and
// applied", another text gains "; applied by the running program".
std::string applied_reply(std::string reply);

}  // namespace korvel::app
