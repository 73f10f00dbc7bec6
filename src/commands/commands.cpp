#include "commands/commands.hpp"

#include "commands/printer_watch.hpp"
#include "platform/base64.hpp"
#include "preview/render.hpp"
#include "printer/code_page.hpp"
#include "printer/device.hpp"
#include "printer/escpos.hpp"
#include "printer/layout.hpp"
#include "printer/test_receipt.hpp"
#include "printer/transport.hpp"
#include "commands/log_target.hpp"
#include "runtime/text.hpp"

#include <tuple>

namespace korvel::commands {

StatusRecord status_record(const AppState& state) {
    const auto& config = state.printer_config;
    StatusRecord record;
    record.last_sync_at = state.last_sync;
    record.local_ip = state.local_ip;
    record.paired = state.auth_token.has_value();
    record.port = k_print_server_port;
    record.printer_config = {config.connection_type, config.paper_width, config.printer_address};
    record.printer_connected = state.printer_connected;
    record.printer_name = state.printer_name;
    return record;
}

nlohmann::ordered_json status_reply(const AppState& state) { return status_record(state); }

Task<Result<nlohmann::ordered_json>> cmd_get_status(SharedState state) {
    // The reply is returned by value, so nothing in it refers to AppState once the lock is
    // released.
    auto build = [](const AppState& s) { return status_reply(s); };
    co_return state->with(build);
}

Task<Result<std::string>> cmd_pair(CommandContext ctx, std::string token, std::string shop_id) {
    const std::string shop_id_for_log = shop_id;
    ctx.state->with([&](AppState& s) {
        s.auth_token = token;
        s.shop_id = shop_id;
    });
    if (ctx.db) {
        auto save = [db = ctx.db, token = std::move(token), shop_id = std::move(shop_id)] {
            return db::save_pairing(db, token, shop_id);
        };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        if (!*done && ctx.one_shot()) co_return fail("Pairing not saved: " + done->error());
    } else if (ctx.one_shot()) {
        co_return fail("Pairing not saved: the database is not available");
    }
    // The shop, never the token.
    log::info(k_log, "Paired with shop {}", printer::mend_control_characters(shop_id_for_log));
    co_return "Paired successfully";
}

Task<Result<std::string>> cmd_set_printer_config(CommandContext ctx, std::string connection_type,
                                                 std::optional<std::string> address, uint32_t paper_width) {
    if (auto known = check_connection_type(connection_type); !known) co_return fail(known.error());
    db::PrinterConfig config{std::move(connection_type), std::move(address), paper_width};
    auto old_paper_width = ctx.state->with([&](AppState& s) {
        auto old = s.printer_config.paper_width;
        s.printer_config = config;
        // A new printer has not been reached yet.
        s.printer_connected = false;
        s.printer_name.reset();
        return old;
    });
    watch_printer(ctx);
    if (ctx.db) {
        auto save = [db = ctx.db, config] { return db::save_printer_config(db, config); };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        if (!*done && ctx.one_shot()) co_return fail("Printer config not saved: " + done->error());
    } else if (ctx.one_shot()) {
        co_return fail("Printer config not saved: the database is not available");
    }
    auto refitting = refit_logo(ctx, old_paper_width, paper_width);
    co_await std::move(refitting);
    log::info(k_log, "Setting changed: printer {} {} at {} mm", config.connection_type,
              printer::mend_control_characters(config.printer_address.value_or("(none)")), config.paper_width);
    co_return "Printer config saved";
}

Task<Result<std::string>> cmd_set_printer_settings(CommandContext ctx, db::PrinterSettingsChange change) {
    if (change.encoding) {
        auto name = printer::canonical_encoding(*change.encoding);
        if (!name) co_return fail(name.error());
        change.encoding = std::move(*name);
    }
    // Read, change and set in one holding, so that two changes of different settings both stay.
    auto settings = ctx.state->with([&](AppState& s) {
        s.printer_settings = db::apply(s.printer_settings, change);
        return s.printer_settings;
    });
    if (ctx.db) {
        auto save = [db = ctx.db, settings] { return db::save_printer_settings(db, settings); };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        if (!*done) co_return fail("Failed to save printer settings: " + done->error());
    }
    log::info(k_log, "Setting changed: printer settings (status query {}, encoding {})",
              settings.status_query ? "on" : "off", settings.encoding);
    co_return "Printer settings saved";
}

// The settings first: a refused encoding leaves the whole configuration as it was.
Task<Result<std::string>> cmd_set_printer(CommandContext ctx, std::string connection_type,
                                          std::optional<std::string> address, uint32_t paper_width,
                                          db::PrinterSettingsChange change) {
    // Tasks are named before they are awaited (see the README on g++ 12's coroutines).
    if (!change.empty()) {
        // `ctx` is copied because the configuration step needs it again; `change` is used up here.
        auto settings = cmd_set_printer_settings(ctx, std::move(change));
        auto saved = co_await std::move(settings);
        if (!saved) co_return saved;
    }
    auto config = cmd_set_printer_config(ctx, std::move(connection_type), std::move(address), paper_width);
    co_return co_await std::move(config);
}

namespace {

// Every job outcome is one log line.
Result<std::string> logged_outcome(Result<std::string> outcome) {
    if (outcome) {
        log::info(k_log, "{}", *outcome);
    } else {
        log::error(k_log, "{}", outcome.error());
    }
    return outcome;
}

Task<Result<std::string>> test_print(CommandContext ctx);

}  // namespace

Task<Result<std::string>> cmd_test_print(CommandContext ctx) {
    auto printing = test_print(std::move(ctx));
    co_return logged_outcome(co_await std::move(printing));
}

namespace {

Task<Result<std::string>> test_print(CommandContext ctx) {
    struct Copy {
        std::optional<std::string> address;
        std::optional<printer::PrinterTarget> target;
        uint32_t width;
        bool status_query;
        printer::TextEncoding encoding;
        std::string local_ip;
        std::optional<uint32_t> columns;
    };
    auto copy = ctx.state->with([](const AppState& s) {
        return Copy{s.printer_config.printer_address,
                    printer_target(s),
                    s.printer_config.paper_width,
                    s.printer_settings.status_query,
                    printer::text_encoding(s.printer_settings.encoding, s.printer_settings.code_page_number),
                    s.local_ip,
                    s.receipt_settings->columns};
    });
    if (!copy.address || !ctx.printers) co_return fail("No printer configured");

    const auto now = text::utc_time_text(std::chrono::system_clock::now());
    printer::TestReceiptInfo info{std::string(k_version), copy.local_ip + ":" + std::to_string(k_print_server_port),
                                  printer::target_name(*copy.target),
                                  now.substr(0, 10) + " " + now.substr(11, 5) + " UTC"};
    printer::PrintJob job;
    job.ask_status = copy.status_query;
    job.bytes = [bytes = printer::build_test_receipt(info, copy.width, copy.encoding, copy.columns)](int) {
        return bytes;
    };
    auto printing = ctx.printers->run(*copy.target, std::move(job));
    auto outcome = co_await std::move(printing);
    if (outcome.attempted) note_delivery(ctx.state, *copy.address, outcome.reached);

    using End = printer::JobOutcome::End;
    if (outcome.end == End::failed) co_return fail("Test print failed: " + outcome.message);
    if (outcome.end != End::done) co_return fail(outcome.message);
    auto reply = "Test receipt printed on " + info.printer_address;
    if (outcome.paper_low()) reply += ". " + std::string(printer::k_paper_low_note);
    co_return reply;
}

}  // namespace

Task<Result<std::string>> cmd_open_drawer(CommandContext ctx) {
    auto [address, target] = ctx.state->with([](const AppState& s) {
        return std::pair{s.printer_config.printer_address, printer_target(s)};
    });
    if (!address || !ctx.printers) co_return logged_outcome(fail("No printer configured"));
    printer::PrintJob job;
    job.bytes = [](int) { return std::string(printer::k_drawer_kick); };
    auto kicking = ctx.printers->run(*target, std::move(job));
    auto outcome = co_await std::move(kicking);
    if (outcome.attempted) note_delivery(ctx.state, *address, outcome.reached);
    if (outcome.end == printer::JobOutcome::End::queue_full) co_return logged_outcome(fail(outcome.message));
    if (outcome.end != printer::JobOutcome::End::done) {
        co_return logged_outcome(fail("Cash drawer failed: " + outcome.message));
    }
    co_return logged_outcome("Cash drawer opened");
}

nlohmann::ordered_json printer_settings_reply(const db::PrinterSettings& settings) {
    using Json = nlohmann::ordered_json;
    Json reply = Json::object();
    reply["statusQuery"] = settings.status_query;
    reply["encoding"] = settings.encoding;
    reply["codePageNumber"] = settings.code_page_number ? Json(*settings.code_page_number) : Json(nullptr);
    reply["watch"] = settings.watch;
    reply["encodings"] = printer::encoding_names();
    return reply;
}

Task<Result<nlohmann::ordered_json>> cmd_get_printer_settings(SharedState state) {
    // Only the copy is made under the lock; the JSON is built after it is released.
    auto settings = state->with([](const AppState& s) { return s.printer_settings; });
    co_return printer_settings_reply(settings);
}

Task<Result<std::string>> cmd_print_code_page_chart(CommandContext ctx) {
    auto [address, target, width, encoding] = ctx.state->with([](const AppState& s) {
        return std::tuple{s.printer_config.printer_address, printer_target(s), s.printer_config.paper_width,
                          printer::text_encoding(s.printer_settings.encoding, s.printer_settings.code_page_number)};
    });
    if (!address) co_return fail("No printer configured");
    if (!encoding.page) co_return fail("No code page is selected: receipts print in utf-8");
    auto chart = printer::build_code_page_chart(encoding, width);
    if (!ctx.printers) {
        // One job on a queue of its own: the same delivery as the program's queues.
        ctx.printers = make_print_queues();
    }
    // Through the printer's queue, like every other job for it.
    printer::PrintJob job;
    job.bytes = [chart = std::move(chart)](int) { return chart; };
    auto printing = ctx.printers->run(*target, std::move(job));
    auto outcome = co_await std::move(printing);
    if (outcome.attempted) note_delivery(ctx.state, *address, outcome.reached);
    if (outcome.end == printer::JobOutcome::End::queue_full) co_return fail(outcome.message);
    if (outcome.end != printer::JobOutcome::End::done) co_return fail("Code page chart failed: " + outcome.message);
    co_return "Code page chart printed";
}

Status check_connection_type(std::string_view type) {
    auto known = printer::parse_connection_type(type);
    if (!known) {
        return fail("Unknown connection type '" + std::string(type) + "': use network, usb, serial or windows");
    }
    if (!printer::connection_type_available(*known)) {
        return fail("Connection type " + std::string(type) + " is not available on this system");
    }
    return {};
}

Task<Result<std::string>> cmd_set_serial_line(CommandContext ctx, std::optional<uint32_t> baud,
                                              std::optional<std::string> flow) {
    if (baud && !printer::is_baud_rate(*baud)) {
        co_return fail("Baud rate " + std::to_string(*baud) +
                       " is not offered: use 9600, 19200, 38400, 57600 or 115200");
    }
    if (flow && !printer::parse_flow(*flow)) {
        co_return fail("Flow control '" + *flow + "' is not offered: use none, rts-cts or xon-xoff");
    }
    auto settings = ctx.state->with([&](AppState& s) {
        if (baud) s.serial_settings.baud = *baud;
        if (flow) s.serial_settings.flow = *flow;
        return s.serial_settings;
    });
    if (ctx.db) {
        auto save = [db = ctx.db, settings] { return db::save_serial_settings(db, settings); };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        if (!*done) co_return fail("Failed to save printer settings: " + done->error());
    }
    co_return "Printer settings saved";
}

Task<Result<nlohmann::ordered_json>> cmd_get_serial_line(SharedState state) {
    auto line = state->with([](const AppState& s) { return s.serial_settings; });
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["baud"] = line.baud;
    reply["flow"] = line.flow;
    co_return reply;
}

nlohmann::ordered_json printers_reply(const std::vector<printer::FoundPrinter>& printers) {
    using Json = nlohmann::ordered_json;
    auto text_or_null = [](const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); };
    Json list = Json::array();
    for (const auto& found : printers) {
        Json entry = Json::object();
        entry["connectionType"] = printer::connection_type_name(found.type);
        entry["address"] = found.address;
        entry["label"] = found.label;
        entry["maker"] = text_or_null(found.maker);
        entry["model"] = text_or_null(found.model);
        entry["driver"] = text_or_null(found.driver);
        entry["port"] = text_or_null(found.port);
        entry["dataType"] = text_or_null(found.data_type);
        list.push_back(std::move(entry));
    }
    return list;
}

Task<Result<nlohmann::ordered_json>> cmd_list_printers(CommandContext ctx) {
    auto find = [] { return printer::find_printers(); };
    auto found = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(find));
    if (!found) co_return fail(found.error());
    co_return printers_reply(*found);
}

// The settings form's preview of the test receipt.
Task<Result<std::string>> cmd_preview_test_receipt(CommandContext ctx, uint32_t paper_width,
                                                   std::optional<std::string> encoding) {
    struct Copy {
        std::optional<std::string> address;
        std::string encoding;
        std::optional<uint8_t> number;
        std::string local_ip;
        std::optional<uint32_t> columns;
    };
    auto copy = ctx.state->with([](const AppState& s) {
        auto target = printer_target(s);
        return Copy{target ? std::optional(printer::target_name(*target)) : std::nullopt, s.printer_settings.encoding,
                    s.printer_settings.code_page_number, s.local_ip, s.receipt_settings->columns};
    });
    if (encoding) {
        auto canonical = printer::canonical_encoding(*encoding);
        if (!canonical) co_return fail(canonical.error());
        // The stored number belongs to the stored page only.
        if (*canonical != copy.encoding) copy.number.reset();
        copy.encoding = std::move(*canonical);
    }
    const auto text_encoding = printer::text_encoding(copy.encoding, copy.number);
    const auto now = text::utc_time_text(std::chrono::system_clock::now());
    printer::TestReceiptInfo info{std::string(k_version), copy.local_ip + ":" + std::to_string(k_print_server_port),
                                  copy.address.value_or("(none)"),
                                  now.substr(0, 10) + " " + now.substr(11, 5) + " UTC"};
    auto draw = [info = std::move(info), paper_width, text_encoding, columns = copy.columns] {
        auto bytes = printer::build_test_receipt(info, paper_width, text_encoding, columns);
        return preview::picture(bytes, preview::printer_options(paper_width, text_encoding, columns));
    };
    auto drawing = run_blocking(ctx.runtime.blocking_pool(), std::move(draw));
    auto drawn = co_await std::move(drawing);
    if (!drawn) co_return fail("Preview failed: " + drawn.error());
    if (!*drawn) co_return fail("Preview failed: " + drawn->error());
    if ((*drawn)->too_tall) co_return fail("Preview failed: " + std::string(preview::k_too_tall));
    co_return "data:image/png;base64," + platform::base64_encode((*drawn)->png);
}

}  // namespace korvel::commands
