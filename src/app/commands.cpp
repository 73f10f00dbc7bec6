/*
 * Answers status and settings queries as JSON and carries out pairing and printer changes. A
 * change is made in the shared state first and then saved through the blocking pool, so the task
 * waits for the database without holding up its own thread. When pairing or the printer
 * configuration cannot be saved, a one-shot command fails while the running program still answers
 * success with the value in memory. A failed save of the printer settings is reported to both.
 */
#include "app/commands.hpp"

#include "printer/code_page.hpp"

namespace korvel::app {

// Every key is present in each reply; an unset value is written as null. The pairing shows only as
// true or false, so the token itself does not leave the state.
nlohmann::ordered_json status_reply(const AppState& state) {
    using Json = nlohmann::ordered_json;
    const auto& config = state.printer_config;
    Json printer = Json::object();
    printer["connectionType"] = config.connection_type;
    printer["paperWidth"] = config.paper_width;
    // Both arms are spelled as Json because the conditional operator needs one common type for the
    // text and the null.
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
    // The reply is built inside the one with call, so its fields all come from the same moment.
    auto build = [](const AppState& s) { return status_reply(s); };
    co_return state->with(build);
}

// The parameters are taken by value because a coroutine may still be running when the caller's own
// variables are gone.
Task<Result<std::string>> cmd_pair(CommandContext ctx, std::string token, std::string shop_id) {
    // The strings are copied here, not moved, because the save below still needs them.
    ctx.state->with([&](AppState& s) {
        s.auth_token = token;
        s.shop_id = shop_id;
    });
    if (ctx.db) {
        auto save = [db = ctx.db, token = std::move(token), shop_id = std::move(shop_id)] {
            return db::save_pairing(db, token, shop_id);
        };
        // There are two results in one: the outer says whether the job ran at all, the inner
        // whether the save worked. An outer error fails the command in both modes.
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        if (!*done && ctx.one_shot) co_return fail("Pairing not saved: " + done->error());
    } else if (ctx.one_shot) {
        co_return fail("Pairing not saved: the database is not available");
    }
    co_return "Paired successfully";
}

Task<Result<std::string>> cmd_set_printer_config(CommandContext ctx, std::string connection_type,
                                                 std::optional<std::string> address, uint32_t paper_width) {
    // Built once and then copied into the state and into the save, so memory and database get the
    // same configuration.
    db::PrinterConfig config{std::move(connection_type), std::move(address), paper_width};
    ctx.state->with([&](AppState& s) {
        s.printer_config = config;
        // A new printer has not been reached yet.
        s.printer_connected = false;
        s.printer_name.reset();
    });
    if (ctx.db) {
        auto save = [db = ctx.db, config] { return db::save_printer_config(db, config); };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        if (!*done && ctx.one_shot) co_return fail("Printer config not saved: " + done->error());
    } else if (ctx.one_shot) {
        co_return fail("Printer config not saved: the database is not available");
    }
    co_return "Printer config saved";
}

Task<Result<std::string>> cmd_set_printer_settings(CommandContext ctx, db::PrinterSettingsChange change) {
    // Checked before the state is touched, so an unknown name changes nothing in memory or in the
    // database.
    if (change.encoding) {
        auto name = printer::canonical_encoding(*change.encoding);
        if (!name) co_return fail(name.error());
        change.encoding = std::move(*name);
    }
    // Read, change and set in one holding, so that two changes of different settings both stay.
    auto settings = ctx.state->with([&](AppState& s) {
        // Only the members set in the change are replaced. The full result is returned as a copy,
        // so the save can run after the state has been let go.
        s.printer_settings = db::apply(s.printer_settings, change);
        return s.printer_settings;
    });
    if (ctx.db) {
        auto save = [db = ctx.db, settings] { return db::save_printer_settings(db, settings); };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        // Fails for the running program too, although the new settings stay in memory.
        if (!*done) co_return fail("Failed to save printer settings: " + done->error());
    }
    co_return "Printer settings saved";
}

// The settings first: a refused encoding leaves the whole configuration as it was.
Task<Result<std::string>> cmd_set_printer(CommandContext ctx, std::string connection_type,
                                          std::optional<std::string> address, uint32_t paper_width,
                                          db::PrinterSettingsChange change) {
    // Tasks are named before they are awaited (see the README on g++ 12's coroutines).
    if (!change.empty()) {
        auto settings = cmd_set_printer_settings(ctx, std::move(change));
        auto saved = co_await std::move(settings);
        // A failure ends the command here, with the printer configuration still untouched.
        if (!saved) co_return saved;
    }
    auto config = cmd_set_printer_config(ctx, std::move(connection_type), std::move(address), paper_width);
    co_return co_await std::move(config);
}

nlohmann::ordered_json printer_settings_reply(const db::PrinterSettings& settings) {
    using Json = nlohmann::ordered_json;
    Json reply = Json::object();
    reply["statusQuery"] = settings.status_query;
    reply["encoding"] = settings.encoding;
    reply["codePageNumber"] = settings.code_page_number ? Json(*settings.code_page_number) : Json(nullptr);
    // The accepted names travel with the settings, so a caller can offer the choices without a
    // list of its own.
    reply["encodings"] = printer::encoding_names();
    return reply;
}

Task<Result<nlohmann::ordered_json>> cmd_get_printer_settings(SharedState state) {
    // Copies the settings out, so the JSON is built after the state has been let go.
    auto settings = state->with([](const AppState& s) { return s.printer_settings; });
    co_return printer_settings_reply(settings);
}

}  // namespace korvel::app
