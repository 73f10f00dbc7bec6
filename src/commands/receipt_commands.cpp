/*
 * Changes, stores and reports the receipt settings, including the logo raster made from an image.
 * A change is applied to a copy of the current settings, the logo is rebuilt and everything saved
 * on the blocking pool, and only then does AppState get the new object. A failure on the way
 * leaves AppState as it was. The command and the refit after a paper change share this path and
 * differ in their log lines.
 */
#include "commands/commands.hpp"

#include "database/receipt_store.hpp"
#include "printer/logo.hpp"
#include "commands/log_target.hpp"

#include <utility>

namespace korvel::commands {
namespace {

using printer::ReceiptSettings;

// The new settings' logo made from the given image or else the stored one, then
// everything saved. Runs on the blocking pool.
Result<ReceiptSettings> prepare_and_save(const db::DbHandle& db, const printer::ReceiptSettingsChange& change,
                                         ReceiptSettings settings, uint32_t paper_width) {
    // Says what happens to the stored image: unset when this change brings no new image and
    // removes none, otherwise the value to store.
    std::optional<std::string> image_change;
    if (change.remove_logo) {
        settings.logo = nullptr;
        image_change = std::string();
    } else if (change.changes_logo()) {
        // A new width or dithering alone brings no file, so the raster is made again from the
        // stored source image. If that cannot be read, the existing raster stays.
        std::optional<std::string> image = change.logo_file;
        if (!image && db) {
            image =
                db->with_connection([](db::Connection& c) { return db::load_logo_image(c); }).value_or(std::nullopt);
        }
        if (image) {
            // A width set by the user wins over the one derived from the paper.
            auto width = settings.logo_width.value_or(printer::logo_dots(paper_width));
            auto logo = printer::make_logo(*image, width, settings.logo_dither);
            // Returns before the save, so an unusable image leaves the stored settings untouched.
            if (!logo) return fail("Logo not set: " + logo.error());
            settings.logo = std::make_shared<const printer::LogoRaster>(std::move(*logo));
        }
        // Takes the change's file, not the image loaded above, so a stored image is not written
        // back to itself.
        image_change = change.logo_file;
    }
    if (db) {
        if (auto saved = db::save_receipt_settings(db, settings, std::move(image_change)); !saved) {
            return fail("Receipt settings not saved: " + saved.error());
        }
    }
    return settings;
}

// The options a change sets, by their command-line names, for its log line.
std::string changed_options(const printer::ReceiptSettingsChange& change) {
    // Keep in step with ReceiptSettingsChange: an option missing here is missing from the log
    // line.
    const std::pair<const char*, bool> options[] = {{"decimals", change.decimals.has_value()},
                                                    {"decimal-mark", change.decimal_mark.has_value()},
                                                    {"thousands", change.thousands.has_value()},
                                                    {"currency", change.currency.has_value()},
                                                    {"currency-position", change.currency_position.has_value()},
                                                    {"columns", change.columns.has_value()},
                                                    {"wrap", change.wrap.has_value()},
                                                    {"header", change.header.has_value()},
                                                    {"footer", change.footer.has_value()},
                                                    {"logo", change.remove_logo || change.logo_file.has_value()},
                                                    {"logo-width", change.logo_width.has_value()},
                                                    {"logo-dither", change.logo_dither.has_value()}};
    std::string names;
    for (auto [name, set] : options) {
        if (!set) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names.empty() ? "none" : names;
}

// Applies and stores the change, then puts the new settings in AppState.
Task<Result<std::string>> store_receipt_settings(CommandContext ctx, printer::ReceiptSettingsChange change) {
    auto current = ctx.state->with([](const AppState& s) {
        return std::pair{s.receipt_settings, s.printer_config.paper_width};
    });
    const uint32_t paper_width = current.second;
    // Works on the settings as they are now and can refuse the change before any image or database
    // work starts.
    auto next = printer::apply(*current.first, change);
    if (!next) co_return fail("Receipt settings not saved: " + next.error());
    // Without a database a running program can still hold the change in AppState; a one-shot
    // command has nowhere to keep it.
    if (!ctx.db && ctx.one_shot()) co_return fail("Receipt settings not saved: the database is not available");

    auto job = [db = ctx.db, change = std::move(change), settings = std::move(*next), paper_width] {
        return prepare_and_save(db, change, settings, paper_width);
    };
    auto preparing = run_blocking(ctx.runtime.blocking_pool(), std::move(job));
    auto prepared = co_await std::move(preparing);
    // The first check is for the pool run itself, the second for the failure prepare_and_save
    // reports.
    if (!prepared) co_return fail(prepared.error());
    if (!*prepared) co_return fail(prepared->error());
    // A new const object replaces the shared one, so a reader that took the old pointer keeps a
    // consistent set of settings.
    auto settings = std::make_shared<const ReceiptSettings>(std::move(**prepared));
    ctx.state->with([&](AppState& s) { s.receipt_settings = std::move(settings); });
    co_return "Receipt settings saved";
}

}  // namespace

Task<Result<std::string>> cmd_set_receipt_settings(CommandContext ctx, printer::ReceiptSettingsChange change) {
    // Taken first, because the change is moved away on the next line.
    auto options = changed_options(change);
    auto storing = store_receipt_settings(ctx, std::move(change));
    auto stored = co_await std::move(storing);
    if (stored) log::info(k_log, "Setting changed: receipt settings ({})", options);
    co_return stored;
}

// AppState must already hold the new paper width when this runs: the parameters only decide
// whether a refit is needed, while store_receipt_settings reads the width from printer_config.
Task<void> refit_logo(CommandContext ctx, uint32_t old_paper_width, uint32_t paper_width) {
    if (printer::logo_dots(old_paper_width) == printer::logo_dots(paper_width)) co_return;
    auto settings = ctx.state->with([](const AppState& s) { return s.receipt_settings; });
    // A logo with its own width does not depend on the paper, so only an automatic one is
    // refitted.
    if (!settings->logo || settings->logo_width) co_return;
    printer::ReceiptSettingsChange change;
    // The outer optional is set and the inner one empty, which means "width becomes automatic";
    // leaving the member alone would mean "no change".
    change.logo_width = std::optional<uint32_t>();  // still by paper width, now the new one
    // Part of the printer change, which logs its own line.
    auto refitting = store_receipt_settings(ctx, std::move(change));
    if (auto done = co_await std::move(refitting); !done) {
        // There is no result to return, so the log is the only trace; the earlier raster stays in
        // use.
        log::error(k_log, "The logo was not fitted to the new paper width: {}", done.error());
    }
}

nlohmann::ordered_json receipt_settings_reply(const ReceiptSettings& settings) {
    using Json = nlohmann::ordered_json;
    auto optional = [](std::optional<uint32_t> value) { return value ? Json(*value) : Json("auto"); };
    Json reply = Json::object();
    reply["decimals"] = settings.money.decimals;
    // A one-character string, because a bare char would become a number in the JSON.
    reply["decimalMark"] = std::string(1, settings.money.decimal_mark);
    reply["thousands"] = printer::thousands_name(settings.money.thousands);
    reply["currency"] = settings.money.currency;
    reply["currencyPosition"] = printer::currency_position_name(settings.money.currency_position);
    reply["columns"] = optional(settings.columns);
    reply["wrap"] = settings.wrap;
    reply["header"] = settings.header;
    reply["footer"] = settings.footer;
    reply["logoWidth"] = optional(settings.logo_width);
    reply["logoDither"] = printer::dither_name(settings.logo_dither);
    if (settings.logo) {
        // The raster packs eight dots to a byte, so 48 bytes per row are reported as a width of
        // 384.
        reply["logo"] = Json{{"width", settings.logo->width_bytes * 8}, {"height", settings.logo->height}};
    } else {
        reply["logo"] = nullptr;
    }
    return reply;
}

Task<Result<nlohmann::ordered_json>> cmd_get_receipt_settings(SharedState state) {
    auto settings = state->with([](const AppState& s) { return s.receipt_settings; });
    co_return receipt_settings_reply(*settings);
}

}  // namespace korvel::commands
