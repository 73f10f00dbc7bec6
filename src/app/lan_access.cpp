/*
 * Takes a LAN access setting, just saved by a command or read back from the store, to the HTTP
 * server.
 */
#include "app/lan_access.hpp"

#include "commands/lan_access.hpp"
#include "http_server/lan_access.hpp"

namespace korvel::app {

Task<Result<nlohmann::ordered_json>> set_lan_access(CommandContext ctx, db::LanAccess mode, commands::DeviceKey key) {
    auto setting = commands::cmd_set_lan_access(ctx, mode, key);
    auto settings = co_await std::move(setting);
    if (!settings) co_return fail(settings.error());
    http_server::apply_lan_access(*settings);
    co_return commands::lan_access_reply(*settings);
}

void apply_stored_lan_access(const SharedState& state, const db::DbHandle& db) {
    // Without a store or a successful read, AppState and the server keep the mode they had.
    if (!db) return;
    auto loaded = db->with_connection([](db::Connection& c) { return db::load_lan_access(c); });
    if (!loaded) return;
    // Copied here, because the next step moves the value out.
    state->with([&](AppState& s) { s.lan_access = *loaded; });
    http_server::apply_lan_access(std::move(*loaded));
}

}  // namespace korvel::app
