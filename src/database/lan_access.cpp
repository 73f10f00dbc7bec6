/*
 * Loads and saves the LAN access mode and device key as two settings, and makes new keys. The key
 * is protected before it is stored and opened again on load. Loading falls back to defaults and
 * reports no error to its caller, while saving returns its failure.
 */
#include "database/lan_access.hpp"

#include "platform/data_protection.hpp"
#include "platform/random.hpp"
#include "database/log_target.hpp"

namespace korvel::db {
namespace {

constexpr std::string_view k_mode_key = "server.lan_access";
constexpr std::string_view k_device_key_key = "server.lan_key";

}  // namespace

// These words are also the stored values, so renaming one makes existing settings load as "open".
std::string_view lan_access_name(LanAccess mode) {
    switch (mode) {
        case LanAccess::key: return "key";
        case LanAccess::off: return "off";
        case LanAccess::open: break;
    }
    return "open";
}

std::optional<LanAccess> parse_lan_access(std::string_view name) {
    // Compares with lan_access_name, so the words are spelled once; a new mode must be added to
    // this list too.
    for (auto mode : {LanAccess::open, LanAccess::key, LanAccess::off}) {
        if (name == lan_access_name(mode)) return mode;
    }
    return std::nullopt;
}

std::string make_device_key() {
    constexpr char digits[] = "0123456789abcdef";
    auto bytes = platform::random_bytes(16);
    std::string key;
    // High half first: byte 0xa7 gives "a7", and 16 bytes give 32 digits. An unsigned byte keeps
    // the index within 0 to 15.
    for (unsigned char byte : bytes) {
        key += digits[byte >> 4];
        key += digits[byte & 0xf];
    }
    return key;
}

LanAccessSettings load_lan_access(Connection& connection) {
    LanAccessSettings settings;
    if (auto mode = load_setting(connection, k_mode_key).value_or(std::nullopt)) {
        settings.mode = parse_lan_access(*mode).value_or(LanAccess::open);
    }
    // An empty value is what save_lan_access writes when there is no key, so it is not an error.
    if (auto stored = load_setting(connection, k_device_key_key).value_or(std::nullopt); stored && !stored->empty()) {
        if (auto key = platform::unprotect_token(*stored)) {
            settings.key = std::move(*key);
        } else {
            log::error(k_log, "Stored device key cannot be read: make a new one (set-lan-access key --renew)");
        }
    }
    return settings;
}

Status save_lan_access(DbHandle db, const LanAccessSettings& settings) {
    auto saved = db->with_connection([&](Connection& connection) -> Status {
        std::string stored;
        if (!settings.key.empty()) {
            auto protected_key = platform::protect_token(settings.key);
            // Protection comes before BEGIN, so this return leaves no transaction open.
            if (!protected_key) return fail(protected_key.error());
            stored = std::move(*protected_key);
        }
        if (auto ok = connection.exec("BEGIN IMMEDIATE;"); !ok) return ok;
        auto done = upsert_setting(connection, k_mode_key, lan_access_name(settings.mode));
        if (done) done = upsert_setting(connection, k_device_key_key, stored);
        // Each step runs only if the one before succeeded. A failed COMMIT is rolled back as well,
        // and the rollback's own result is dropped so that the first error is returned.
        if (done) done = connection.exec("COMMIT;");
        if (!done) (void)connection.exec("ROLLBACK;");
        return done;
    });
    // Folds a connection failure and a failed save into one status, logged once.
    Status outcome = saved ? *saved : Status(fail(saved.error()));
    if (!outcome) log::error(k_log, "Failed to save LAN access: {}", outcome.error());
    return outcome;
}

}  // namespace korvel::db
