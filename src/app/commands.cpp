#include "app/commands.hpp"

namespace korvel::app {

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
