/*
 * Decides which POS and cloud address the till uses, saves changes to the store, and lets a
 * running program take up settings that another process wrote. resolve_address picks each address,
 * and the name of its source travels with it into AppState and the replies. A change made outside
 * arrives as a text request: RunningCopy::answer gives the key to reload_setting, which finds the
 * reloader, reads the store and then changes AppState. notify_running and ask_running_copy_to_show
 * are the asking side of that channel. The channel can be claimed before start-up, but requests
 * get "starting" until attach has run.
 */
#include "app/settings.hpp"
#include "app/store_repair.hpp"
#include "database/lan_access.hpp"
#include "http_server/lan_access.hpp"

#include "app/startup.hpp"
#include "commands/allowed_hosts.hpp"
#include "commands/printer_address.hpp"
#include "database/receipt_store.hpp"
#include "app/log_target.hpp"
#include "runtime/text.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

namespace korvel::app {
namespace {

// What differs between the two addresses. env serves twice, as the environment variable's name and
// as the key in the fleet defaults, while key is the name in the store.
struct AddressFacts {
    const char* env;
    std::string_view key;
    const char* builtin;
    const char* label;
};

AddressFacts facts(Address which) {
    if (which == Address::pos) return {"POS_URL", k_pos_url_key, k_default_pos_url, "POS address"};
    return {"CLOUD_API_URL", k_cloud_url_key, k_default_cloud_api_url, "Cloud address"};
}

// A value that is not valid UTF-8 counts as unset, so resolve_address goes on to the stored one.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return value;
}

// Value and source change together, so that app_settings_reply cannot name the wrong source for an
// address.
void set_address(AppState& state, Address which, const ResolvedAddress& address) {
    if (which == Address::pos) {
        state.pos_url = address.value;
        state.pos_url_source = address.source;
    } else {
        state.cloud_api_url = address.value;
        state.cloud_api_url_source = address.source;
    }
}

// A reloader reads its setting with the store's lock held and hands back the change to
// make in AppState, which is applied afterwards: the two locks are never held together.
using Apply = std::function<void(AppState&)>;
using Reloader = std::function<Apply(db::Connection&)>;

// The object is const and shared: a reload puts a new one in its place, and whoever still holds
// the old pointer keeps a complete set of settings.
std::shared_ptr<const printer::ReceiptSettings> load_receipt(db::Connection& c) {
    return std::make_shared<const printer::ReceiptSettings>(db::load_receipt_settings(c));
}

// Built at the first call and kept. Each Apply captures its loaded values by copy, because it runs
// after the connection has been given back. A new setting that should follow the command line
// needs its entry here, or reload_setting answers false for it.
const std::map<std::string_view, Reloader, std::less<>>& reloaders() {
    static const std::map<std::string_view, Reloader, std::less<>> table = {
        {k_printer_settings,
         [](db::Connection& c) -> Apply {
             auto config = db::load_printer_config(c);
             // A new paper width may have fitted the logo anew, so the receipt settings come too.
             return [config = config ? std::optional(*config) : std::nullopt, settings = db::load_printer_settings(c),
                     line = db::load_serial_settings(c), receipt = load_receipt(c)](AppState& s) {
                 // Must come before the new config is stored below, or the two addresses would
                 // always match. With a new address, the known connection and name belong to the
                 // previous printer.
                 if (config && config->printer_address != s.printer_config.printer_address) {
                     s.printer_connected = false;
                     s.printer_name.reset();
                 }
                 // A config that could not be read leaves the old one in place, while the other
                 // settings are still replaced.
                 if (config) s.printer_config = *config;
                 s.printer_settings = settings;
                 s.serial_settings = line;
                 s.receipt_settings = receipt;
             };
         }},
        {k_pairing_settings,
         [](db::Connection& c) -> Apply {
             return [pairing = db::load_pairing(c)](AppState& s) {
                 // Without a pairing both fields are emptied, so unpairing from the command line
                 // takes effect here too.
                 s.auth_token = pairing ? std::optional(pairing->token) : std::nullopt;
                 s.shop_id = pairing ? std::optional(pairing->shop_id) : std::nullopt;
             };
         }},
        {k_pos_url_key,
         [](db::Connection& c) -> Apply {
             // Resolved anew rather than taken from the store alone, so an environment variable
             // still wins after a reload.
             return [a = load_address(Address::pos, c)](AppState& s) { set_address(s, Address::pos, a); };
         }},
        {k_cloud_url_key,
         [](db::Connection& c) -> Apply {
             return [a = load_address(Address::cloud, c)](AppState& s) { set_address(s, Address::cloud, a); };
         }},
        {k_allowed_hosts_settings,
         [](db::Connection& c) -> Apply {
             return [names = db::load_allowed_host_names(c)](AppState& s) { commands::apply_allowed_hosts(s, names); };
         }},
        {k_receipt_settings,
         [](db::Connection& c) -> Apply {
             return [receipt = load_receipt(c)](AppState& s) { s.receipt_settings = receipt; };
         }},
        {k_lan_access_settings,
         [](db::Connection& c) -> Apply {
             return [settings = db::load_lan_access(c)](AppState& s) {
                 s.lan_access = settings;
                 http_server::apply_lan_access(settings);
             };
         }},
    };
    return table;
}

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

const platform::FleetDefaults& fleet_defaults() {
    // Read once; an address that is not one is refused here with its line, so that a broken
    // file or registry value is seen in the log and the till keeps its built-in default.
    static const platform::FleetDefaults defaults = [] {
        auto read = platform::read_fleet_defaults();
        for (auto which : {Address::pos, Address::cloud}) {
            auto it = read.find(facts(which).env);
            if (it == read.end()) continue;
            if (auto ok = check_address(it->second); !ok) {
                log::error(k_log, "Fleet default {} ignored: {}", it->first, ok.error());
                // Erased after the log line, which still reads the entry through the iterator.
                read.erase(it);
            }
        }
        return read;
    }();
    return defaults;
}

// The first source that has a value wins: environment, store, fleet defaults, built-in. With no
// variable set, an empty stored text and a valid fleet entry, the result is the fleet entry with
// the source "fleet defaults".
ResolvedAddress resolve_address(Address which, const std::optional<std::string>& stored,
                                const platform::FleetDefaults& defaults) {
    auto f = facts(which);
    // cmd_set_address and app_settings_reply compare the source with this same text, so the three
    // must change together.
    if (auto value = environment(f.env)) return {*value, "environment"};
    if (stored && !stored->empty()) return {*stored, "saved"};
    // A fleet file with a bad address must not take the till off its built-in default.
    if (auto it = defaults.find(f.env); it != defaults.end() && check_address(it->second)) {
        return {it->second, "fleet defaults"};
    }
    return {f.builtin, "built-in"};
}

ResolvedAddress load_address(Address which, db::Connection& connection) {
    // A failed read counts as nothing stored, so the caller still gets an address.
    auto stored = db::load_setting(connection, facts(which).key).value_or(std::nullopt);
    return resolve_address(which, stored, fleet_defaults());
}

Status check_address(std::string_view url) {
    auto refuse = [&] {
        return fail("'" + std::string(url) +
                    "' is not a web address: give http:// or https:// and a host name or IP address, such as "
                    "https://pos.example.com");
    };
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() >= scheme.size() && lower(url.substr(0, scheme.size())) == scheme) {
            rest = url.substr(scheme.size());
            break;
        }
    }
    if (rest.empty()) return refuse();
    // unsigned matters: as negative chars, the bytes from 0x80 up would count as smaller than a
    // space and be refused.
    for (unsigned char c : url) {
        if (c <= ' ' || c == 0x7f) return refuse();
    }
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return refuse();
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        // The bracket's position gives the length: "[::]" closes at 3 and is the shortest form let
        // through, "[:]" closes at 2 and is refused.
        if (close == std::string_view::npos || close < 3) return refuse();
        for (char c : authority.substr(1, close - 1)) {
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') return refuse();
        }
        // "[::1]" leaves nothing here and "[::1]:8443" leaves ":8443"; other text after the
        // bracket is refused.
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return refuse();
            port = after.substr(1);
            if (!commands::is_valid_port(port)) return refuse();
        }
        return {};
    }
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!commands::is_valid_port(port)) return refuse();
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return refuse();
    for (char c : host) {
        if (!commands::is_host_character(c)) return refuse();
    }
    return {};
}

Task<Result<std::string>> cmd_set_address(CommandContext ctx, Address which, std::string url) {
    auto f = facts(which);
    if (auto ok = check_address(url); !ok) co_return fail(ok.error());
    if (!ctx.db) co_return fail(std::string(f.label) + " not saved: the database is not available");
    // The job runs on the blocking pool, so it owns copies of what it needs; url is copied, not
    // moved, because the log line below still uses it.
    auto save = [db = ctx.db, which, key = f.key, url]() -> Result<ResolvedAddress> {
        auto saved = db->with_connection([&](db::Connection& c) -> Result<ResolvedAddress> {
            if (auto ok = db::upsert_setting(c, key, url); !ok) return fail(ok.error());
            // The address in force may differ from the one just saved. With POS_URL set, this
            // returns the variable's value, AppState keeps it, and the reply says that the
            // environment overrides the saved one.
            return load_address(which, c);
        });
        if (!saved) return fail(saved.error());
        return *saved;
    };
    auto job = run_blocking(ctx.runtime.blocking_pool(), std::move(save));
    auto done = co_await std::move(job);
    // Two results lie inside each other: the outer one tells whether the job ran, the inner one
    // whether the store took the value.
    if (!done) co_return fail(done.error());
    if (!*done) co_return fail(std::string(f.label) + " not saved: " + done->error());
    auto resolved = **done;
    // Reached only after a successful save, so a failure leaves the address in use unchanged.
    ctx.state->with([&](AppState& s) { set_address(s, which, resolved); });
    log::info(k_log, "Setting changed: {} = {}", f.key, url);
    std::string reply = std::string(f.label) + " saved";
    if (resolved.source == "environment") reply += std::string("; ") + f.env + " in the environment overrides it";
    co_return reply;
}

nlohmann::ordered_json app_settings_reply(const AppState& state) {
    using Json = nlohmann::ordered_json;
    auto entry = [](const std::string& value, const std::string& source) {
        Json item = Json::object();
        item["value"] = value;
        item["source"] = source;
        item["fromEnvironment"] = source == "environment";
        return item;
    };
    Json reply = Json::object();
    reply["posUrl"] = entry(state.pos_url, state.pos_url_source);
    reply["cloudUrl"] = entry(state.cloud_api_url, state.cloud_api_url_source);
    reply["paired"] = state.auth_token.has_value();
    // A shop id without a token is reported as null, in step with "paired" being false.
    reply["shopId"] = state.auth_token && state.shop_id ? Json(*state.shop_id) : Json(nullptr);
    Json sync = Json::object();
    sync["result"] = state.last_sync_result ? Json(*state.last_sync_result) : Json(nullptr);
    sync["failed"] = state.last_sync_failed;
    reply["lastSyncOutcome"] = std::move(sync);
    return reply;
}

// Returns false for an unknown key, a missing store or state, or a failed read; AppState is then
// unchanged. Reopening the store is handled first, as it has no entry in the table.
bool reload_setting(const SharedState& state, const db::DbHandle& db, std::string_view key) {
    if (key == k_store_reopen) return reopen_store(db);
    auto entry = reloaders().find(key);
    if (entry == reloaders().end() || !db || !state) return false;
    Apply apply;
    auto loaded = db->with_connection([&](db::Connection& c) { apply = entry->second(c); });
    // Calling an empty Apply would throw, so it is refused here.
    if (!loaded || !apply) return false;
    state->with([&](AppState& s) { apply(s); });
    log::info(k_log, "Setting changed: {} (applied from the command line)", key);
    return true;
}

// Ends the "starting" answers: answer takes a set m_state as the sign that start-up is done.
void RunningCopy::attach(SharedState state, db::DbHandle db) {
    std::lock_guard guard(m_mutex);
    m_state = std::move(state);
    m_db = std::move(db);
}

void RunningCopy::set_hooks(Hooks hooks) {
    std::lock_guard guard(m_mutex);
    m_hooks = std::move(hooks);
}

// Copies what it needs under the lock and works without it, so a slow reload or a hook does not
// hold up attach or set_hooks.
std::string RunningCopy::answer(std::string_view request) {
    std::unique_lock guard(m_mutex);
    if (!m_state) return "starting";
    auto state = m_state;
    auto db = m_db;
    auto hooks = m_hooks;
    guard.unlock();
    if (request.starts_with("reload ")) {
        auto key = request.substr(7);
        if (!reload_setting(state, db, key)) return "unknown";
        if (hooks.applied) hooks.applied(key);
        return "applied";
    }
    // Headless mode sets no hooks, so a show request gets "no window" there.
    if (request.starts_with("show ")) return hooks.show && hooks.show(request.substr(5)) ? "shown" : "no window";
    return "unknown";
}

// The handler shares ownership of copy, which therefore lives as long as the handler does.
platform::ChannelClaim claim_running_copy(std::shared_ptr<RunningCopy> copy) {
    return platform::claim_local_channel([copy](std::string_view request) { return copy->answer(request); });
}

// Both no answer and "starting" are tried again, since the other program may still be in start-up.
// The deadline is checked after a try, so there is at least one, and a try begun just before the
// 10 seconds are over still runs to its own end.
Result<std::string> ask_running_copy_to_show(std::string_view label) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto answer = platform::ask_local_channel("show " + std::string(label), std::chrono::seconds(5));
        if (answer && *answer != "starting") return answer;
        if (std::chrono::steady_clock::now() > deadline) {
            return fail(answer ? "the running program did not finish starting" : answer.error());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Only a missing answer gives exit code 1. "no window" from a headless program still ends with 0,
// with a line on standard error.
int hand_over(std::string_view label) {
    auto answer = ask_running_copy_to_show(label);
    if (!answer) {
        std::cerr << "Korvel POS is already running but does not answer: " << answer.error() << '\n';
        return 1;
    }
    if (*answer == "shown") {
        log::info(k_log, "Korvel POS is already running: its {} window is shown", label);
    } else {
        std::cerr << "Korvel POS is already running\n";
    }
    return 0;
}

// False covers no answer, "starting" and "unknown" alike.
bool notify_running(std::string_view key) {
    auto answer = platform::ask_local_channel("reload " + std::string(key), std::chrono::seconds(5));
    return answer && *answer == "applied";
}

// "POS address saved" becomes "POS address saved and applied". A reply that goes on after "saved",
// such as the one about the environment, gets the longer ending instead.
std::string applied_reply(std::string reply) {
    if (reply.ends_with(" saved")) return reply + " and applied";
    return reply + "; applied by the running program";
}

}  // namespace korvel::app
