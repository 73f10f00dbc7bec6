/*
 * Changes who may use the print server from the network and words the result for people and for
 * JSON. The command updates AppState first, then saves the copy it took on the blocking pool; the
 * two reply functions work from such a copy alone.
 */
#include "commands/lan_access.hpp"

namespace korvel::commands {

Task<Result<db::LanAccessSettings>> cmd_set_lan_access(CommandContext ctx, db::LanAccess mode, DeviceKey key) {
    auto settings = ctx.state->with([&](AppState& s) {
        s.lan_access.mode = mode;
        // Switching from "key" to "off" and back finds the old key still there and keeps it,
        // unless a renewal is asked for.
        if (mode == db::LanAccess::key && (key == DeviceKey::renew || s.lan_access.key.empty()))
            s.lan_access.key = db::make_device_key();
        return s.lan_access;
    });
    if (ctx.db) {
        auto save = [db = ctx.db, settings] { return db::save_lan_access(db, settings); };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        // Outside a one-shot command a failed save is not returned: the new mode already holds in
        // AppState, and save_lan_access has logged the error.
        if (!*done && ctx.one_shot()) co_return fail("LAN access not saved: " + done->error());
    } else if (ctx.one_shot()) {
        co_return fail("LAN access not saved: the database is not available");
    }
    co_return settings;
}

std::string lan_access_message(const db::LanAccessSettings& settings) {
    switch (settings.mode) {
        case db::LanAccess::off: return "LAN access: off (the print server answers only this computer)";
        case db::LanAccess::key:
            return "LAN access: key (other computers must send the device key)\nDevice key: " + settings.key;
        case db::LanAccess::open: break;
    }
    return "LAN access: open (every device on the network may use the print server)";
}

nlohmann::ordered_json lan_access_reply(const db::LanAccessSettings& settings) {
    using Json = nlohmann::ordered_json;
    Json reply = Json::object();
    reply["mode"] = db::lan_access_name(settings.mode);
    // A key kept while another mode is active is not shown.
    reply["key"] = settings.mode == db::LanAccess::key ? Json(settings.key) : Json(nullptr);
    reply["message"] = lan_access_message(settings);
    return reply;
}

}  // namespace korvel::commands
