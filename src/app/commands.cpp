#include "app/commands.hpp"

namespace korvel::app {

nlohmann::ordered_json status_reply(const AppState& state) {
    using Json = nlohmann::ordered_json;
    const auto& config = state.printer_config;
    Json printer = Json::object();
    printer["connectionType"] = config.connection_type;
    printer["paperWidth"] = config.paper_width;
    printer["printerAddress"] = config.printer_address ? Json(*config.printer_address) : Json(nullptr);
    Json reply = Json::object();
    reply["lastSyncAt"] = state.last_sync ? Json(*state.last_sync) : Json(nullptr);
    reply["localIp"] = state.local_ip;
    reply["paired"] = state.auth_token.has_value();
    reply["port"] = k_print_server_port;
    reply["printerConfig"] = std::move(printer);
    reply["printerConnected"] = state.printer_connected;
    reply["printerName"] = state.printer_name ? Json(*state.printer_name) : Json(nullptr);
    return reply;
}

Task<Result<nlohmann::ordered_json>> cmd_get_status(SharedState state) {
    auto build = [](const AppState& s) { return status_reply(s); };
    co_return state->with(build);
}

Task<Result<std::string>> cmd_pair(CommandContext ctx, std::string token, std::string shop_id) {
    ctx.state->with([&](AppState& s) {
        s.auth_token = token;
        s.shop_id = shop_id;
    });
    if (ctx.db) {
        auto save = [db = ctx.db, token = std::move(token), shop_id = std::move(shop_id)] {
            db::save_pairing(db, token, shop_id);
        };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
    }
    co_return "Paired successfully";
}

Task<Result<std::string>> cmd_set_printer_config(CommandContext ctx, std::string connection_type,
                                                 std::optional<std::string> address, uint32_t paper_width) {
    db::PrinterConfig config{std::move(connection_type), std::move(address), paper_width};
    ctx.state->with([&](AppState& s) {
        s.printer_config = config;
        // A new printer has not been reached yet.
        s.printer_connected = false;
        s.printer_name.reset();
    });
    if (ctx.db) {
        auto save = [db = ctx.db, config] { db::save_printer_config(db, config); };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
    }
    co_return "Printer config saved";
}

}  // namespace korvel::app
