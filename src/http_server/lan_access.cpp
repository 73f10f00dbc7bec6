/*
 * Holds the current LAN access settings as one immutable snapshot and judges requests against it.
 * apply_lan_access() swaps the snapshot under g_mutex; readers copy the pointer under the same
 * lock and then work without it, so one request sees a mode and key that belong together even
 * during a change. The bind hook is guarded by the same mutex.
 */
#include "http_server/lan_access.hpp"

#include <boost/beast/core/string.hpp>

#include <memory>
#include <mutex>

namespace korvel::http_server {
namespace {

std::mutex g_mutex;
std::shared_ptr<const db::LanAccessSettings> g_settings;  // guarded by g_mutex; null: open
std::function<void()> g_bind_hook;                        // guarded by g_mutex

std::shared_ptr<const db::LanAccessSettings> settings() {
    std::lock_guard guard(g_mutex);
    return g_settings;
}

// Compares in time that does not depend on where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

void apply_lan_access(db::LanAccessSettings fresh) {
    std::function<void()> hook;
    {
        std::lock_guard guard(g_mutex);
        // Null settings count as not off, so a first call with off runs the hook and a first call
        // with another mode does not.
        const bool was_off = g_settings && g_settings->mode == db::LanAccess::off;
        const bool off = fresh.mode == db::LanAccess::off;
        g_settings = std::make_shared<const db::LanAccessSettings>(std::move(fresh));
        // Copied here and called after the block: g_mutex is not recursive, so a hook reading
        // current_lan_access() under the lock would deadlock.
        if (was_off != off) hook = g_bind_hook;
    }
    if (hook) hook();
}

db::LanAccessSettings current_lan_access() {
    auto now = settings();
    return now ? *now : db::LanAccessSettings{};
}

bool is_this_computer(const boost::asio::ip::address& peer) {
    if (peer.is_loopback()) return true;
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6()).is_loopback();
    }
    return false;
}

LanRefusal judge_lan_request(std::string_view authorization) {
    auto now = settings();
    if (!now || now->mode == db::LanAccess::open) return {};
    if (now->mode == db::LanAccess::off) return {403, k_this_computer_only};
    authorization = trim(authorization);
    constexpr std::string_view scheme = "bearer";
    // The size test comes first so that the index just past the scheme is valid: "BEARER abc"
    // passes, "Bearer" and "Bearerabc" get 401.
    if (authorization.size() <= scheme.size() ||
        !boost::beast::iequals(authorization.substr(0, scheme.size()), scheme) ||
        (authorization[scheme.size()] != ' ' && authorization[scheme.size()] != '\t')) {
        return {401, k_device_key_required};
    }
    auto given = trim(authorization.substr(scheme.size()));
    // An empty stored key (one that could not be read) lets nobody in.
    if (now->key.empty() || !same_key(given, now->key)) return {401, k_device_key_wrong};
    return {};
}

void on_lan_bind_change(std::function<void()> hook) {
    std::lock_guard guard(g_mutex);
    g_bind_hook = std::move(hook);
}

}  // namespace korvel::http_server
