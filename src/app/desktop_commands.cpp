/*
 * Registers the commands that pages call over the bridge and answers each call through its Reply.
 * Quick commands answer within the call; the longer ones are coroutines handed to spawn_reply,
 * which runs them on the runtime and answers when they end. Tasks that yield plain text pass
 * through text_reply first, so that the page gets Json either way. Argument checks made here come
 * before the task is spawned, so a refused call changes nothing. Handlers copy the CommandContext,
 * but the Runtime inside it and the captured shell are references: both must exist for as long as
 * a command can be called or a task still runs.
 */
#include "app/desktop.hpp"
#include "app/lan_access.hpp"
#include "app/store_repair.hpp"
#include "commands/lan_access.hpp"
#include "app/services.hpp"
#include "app/settings.hpp"
#include "app/support_file.hpp"
#include "autostart/autostart.hpp"
#include "commands/browser_access.hpp"
#include "commands/commands.hpp"
#include "commands/job_log.hpp"
#include "commands/printer_watch.hpp"
#include "platform/base64.hpp"
#include "sync/sync.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <filesystem>

namespace korvel::app {
namespace {

using shell::Json;
using shell::Reply;

// Runs a command's task on the runtime and settles the page's promise with its
// outcome; a task that throws is answered like a failed blocking job.
void spawn_reply(Runtime& runtime, Reply reply, Task<Result<Json>> task) {
    // The task moves into the coroutine's frame and the reply into the completion handler, so both
    // outlive this call, which returns without waiting. The answer is then given from the runtime,
    // not from the thread that received the call.
    asio::co_spawn(runtime.io(), std::move(task),
                   [reply = std::move(reply)](std::exception_ptr error, Result<Json> result) {
                       // A null exception pointer means the task returned. Its result may still be
                       // a failure, which goes to the page unchanged. With an exception the result
                       // argument holds no outcome and must not be read.
                       if (!error) {
                           reply(std::move(result));
                           return;
                       }
                       // Rethrowing is the way to reach the text behind an exception_ptr. A
                       // std::runtime_error("disk full") becomes "Task failed: disk full".
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           reply(fail(std::string("Task failed: ") + e.what()));
                       } catch (...) {
                           // A thrown value that is no std::exception has no text to pass on, but
                           // the page must still get an answer or its promise would stay open.
                           reply(fail("Task failed: the task ended abnormally"));
                       }
                   });
}

// Adapts a task that yields text to the Json result spawn_reply expects: the text becomes a JSON
// string and a failure keeps its error text. The inner task is taken by value, so it lives in this
// coroutine's frame until it has been awaited.
Task<Result<Json>> text_reply(Task<Result<std::string>> task) {
    auto result = co_await std::move(task);
    if (!result) co_return fail(result.error());
    co_return Json(*result);
}

// Who may use the print server from other computers: the status page's switch.
void register_lan_access_commands(shell::Shell& shell, CommandContext ctx) {
    using shell::arg;
    using shell::args;
    // Answered within the call, without a task: it only reads one value from the shared state. The
    // value is copied out first, so the reply is built after the state access has ended.
    shell.add_command("cmd_get_lan_access", args(), [ctx](Reply reply) {
        reply(commands::lan_access_reply(ctx.state->with([](const AppState& s) { return s.lan_access; })));
    });
    shell.add_command("cmd_set_lan_access", args(arg<std::string>("mode"), arg<std::optional<bool>>("renew")),
                      [ctx](std::string mode, std::optional<bool> renew, Reply reply) {
                          // An unknown mode is refused before any task exists, so the current
                          // access and device key stay as they are.
                          auto parsed = db::parse_lan_access(mode);
                          if (!parsed) {
                              reply(
                                  fail("Invalid argument 'mode' for command cmd_set_lan_access: expected off, key "
                                       "or open"));
                              return;
                          }
                          // An absent or null "renew" counts as false: the device key is replaced
                          // only when the page asks for it with true.
                          const auto key =
                              renew.value_or(false) ? commands::DeviceKey::renew : commands::DeviceKey::keep;
                          spawn_reply(ctx.runtime, std::move(reply), set_lan_access(ctx, *parsed, key));
                      });
}

// A store that could not be opened, and the status page's "Start a fresh store".
void register_store_commands(shell::Shell& shell, CommandContext ctx) {
    using shell::args;
    shell.add_command("cmd_get_store", args(), [ctx](Reply reply) { reply(store_reply(ctx.db)); });
    shell.add_command("cmd_repair_store", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(repair_store(ctx)));
    });
}

// The printers of this computer and the serial line of a printer on a serial port.
void register_device_commands(shell::Shell& shell, const CommandContext& ctx) {
    using shell::arg;
    using shell::args;
    shell.add_command("cmd_list_printers", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), commands::cmd_list_printers(ctx));
    });
    shell.add_command("cmd_get_serial_line", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), commands::cmd_get_serial_line(ctx.state));
    });
    // Both members are optional and are passed on as they came, so the command itself can tell an
    // absent value from a given one.
    shell.add_command("cmd_set_serial_line",
                      args(arg<std::optional<uint32_t>>("baud"), arg<std::optional<std::string>>("flow")),
                      [ctx](std::optional<uint32_t> baud, std::optional<std::string> flow, Reply reply) {
                          auto task = commands::cmd_set_serial_line(ctx, baud, std::move(flow));
                          spawn_reply(ctx.runtime, std::move(reply), text_reply(std::move(task)));
                      });
}

// The receipt settings from the status page: each member the text its command-line
// option takes (absent keeps the value), the header and footer as lines joined by LF,
// the logo as the image file in Base64 or "none".
void register_receipt_commands(shell::Shell& shell, CommandContext ctx) {
    using shell::arg;
    using shell::args;
    using Text = std::optional<std::string>;
    shell.add_command("cmd_get_receipt_settings", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), commands::cmd_get_receipt_settings(ctx.state));
    });
    // Gathers all members into one change and spawns a single task at the end. The first value
    // that is refused ends the call, so a bad footer also keeps a good currency from being saved.
    // The lambda's parameters must stay in the order of the arg list; ten or more neighbours share
    // one type, so the compiler would not notice a swap.
    shell.add_command(
        "cmd_set_receipt_settings",
        args(arg<Text>("decimals"), arg<Text>("decimalMark"), arg<Text>("thousands"), arg<Text>("currency"),
             arg<Text>("currencyPosition"), arg<Text>("columns"), arg<Text>("wrap"), arg<Text>("header"),
             arg<Text>("footer"), arg<Text>("logo"), arg<Text>("logoWidth"), arg<Text>("logoDither")),
        [ctx](Text decimals, Text decimal_mark, Text thousands, Text currency, Text currency_position, Text columns,
              Text wrap, Text header, Text footer, Text logo, Text logo_width, Text logo_dither, Reply reply) {
            printer::ReceiptSettingsChange change;
            // Pairs the option names that set_option knows with the page's members, such as
            // "decimal-mark" for decimalMark. Pointers avoid copying the texts. Header, footer and
            // logo are absent here because they need the handling further down.
            const std::pair<const char*, const Text*> options[] = {{"decimals", &decimals},
                                                                   {"decimal-mark", &decimal_mark},
                                                                   {"thousands", &thousands},
                                                                   {"currency", &currency},
                                                                   {"currency-position", &currency_position},
                                                                   {"columns", &columns},
                                                                   {"wrap", &wrap},
                                                                   {"logo-width", &logo_width},
                                                                   {"logo-dither", &logo_dither}};
            // Holds the reply by reference, which works because the reply is not moved away before
            // the last statement. Each use returns at once, so the page gets one answer.
            auto refuse = [&](const std::string& cause) { reply(fail("Receipt settings not saved: " + cause)); };
            for (auto [name, value] : options) {
                // Tests for presence, not for content: an empty string from the page is still
                // handed to set_option.
                if (!*value) continue;
                if (auto ok = printer::set_option(change, name, **value); !ok) return refuse(ok.error());
            }
            // Header and footer are given to set_option one line at a time, under the same option
            // name, in the order of the text.
            for (auto [name, text] : {std::pair{"header", &header}, std::pair{"footer", &footer}}) {
                if (!*text) continue;
                // Line breaks at the end are cut first, so a text box's closing newline adds no
                // blank line to the receipt. Blank lines in between are kept: "A\n\nB\n" gives the
                // three lines "A", "" and "B".
                std::string_view rest = **text;
                while (rest.ends_with('\n') || rest.ends_with('\r')) rest.remove_suffix(1);
                // The body runs at least once, so a header that is present but empty still reaches
                // set_option as one empty line, unlike an absent one, which is skipped above.
                do {
                    auto end = rest.find('\n');
                    auto line = rest.substr(0, end);
                    // The search stops at LF, so with CRLF text the CR is left at the end of the
                    // line and would otherwise become part of it.
                    if (line.ends_with('\r')) line.remove_suffix(1);
                    if (auto ok = printer::set_option(change, name, line); !ok) return refuse(ok.error());
                    // The last line has no LF. Without this check npos + 1 would wrap to 0, substr
                    // would return the same text again and the loop would not end.
                    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                } while (!rest.empty());
            }
            // The word must be tested before decoding: "none" is itself four valid Base64
            // characters and would be taken for a three-byte image.
            if (logo && *logo == "none") {
                change.remove_logo = true;
            } else if (logo) {
                // A logo that does not decode refuses the whole call, including the options
                // already gathered in the change.
                auto file = platform::base64_decode(*logo);
                if (!file) return reply(fail("Logo not set: the image did not arrive whole"));
                change.logo_file = std::move(*file);
            }
            auto task = commands::cmd_set_receipt_settings(ctx, std::move(change));
            spawn_reply(ctx.runtime, std::move(reply), text_reply(std::move(task)));
        });
}

// A sync from a page: its outcome is one log line, as the tray's.
Task<Result<Json>> logged_sync(CommandContext ctx) {
    auto syncing = sync::cmd_sync_now(std::move(ctx));
    auto result = co_await std::move(syncing);
    // Logged before the result is examined, so a failed sync leaves its line as well as a
    // successful one.
    log_sync_outcome(result);
    if (!result) co_return fail(result.error());
    co_return Json(*result);
}

// A new POS address is shown in the POS window at once.
Task<Result<Json>> set_address(CommandContext ctx, shell::Shell& shell, Address which, std::string url) {
    // The setting is awaited first because show_pos_address reads the address from AppState, not
    // from this call. Navigating earlier would load the old one.
    auto setting = cmd_set_address(ctx, which, std::move(url));
    auto reply = co_await std::move(setting);
    if (!reply) co_return fail(reply.error());
    // This runs on the runtime, which is allowed here because show_pos_address dispatches the
    // navigation to the shell. A new cloud address leaves the window alone.
    if (which == Address::pos) show_pos_address(shell, ctx.state);
    co_return Json(*reply);
}

// A function, not a capturing lambda: the task starts later, and its arguments live in its
// frame, where a lambda's captures would be gone with the lambda.
Task<Result<Json>> write_support_file_reply(CommandContext ctx, std::string path) {
    // The job owns copies of the state handle, the database handle and the path, so it needs
    // nothing from the thread that started it.
    auto job = [state = ctx.state, db = ctx.db, path] { return write_support_file(state, db, path); };
    auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(job));
    // Two results are nested: the outer one tells whether the blocking job ran to its end, the
    // inner one whether the support file was written. Both must be checked before the text inside
    // is read.
    if (!done) co_return fail(done.error());
    if (!*done) co_return fail(done->error());
    co_return Json(**done);
}

// The support file goes where the user chooses; it is written on the blocking pool.
void save_support_file(shell::Shell& shell, CommandContext ctx, Reply reply) {
    shell.choose_save_path("korvel-pos-support.zip", [ctx, reply = std::move(reply)](std::optional<std::string> path) {
        // No path means that nothing was chosen. That is answered as a normal outcome, not as a
        // failure, so the page has no error to show.
        if (!path) {
            reply(Json("Not saved"));
            return;
        }
        // The reply is copied, since a capture is const in a lambda that is not mutable. The path
        // is the lambda's own parameter and can be moved.
        spawn_reply(ctx.runtime, reply, write_support_file_reply(ctx, std::move(*path)));
    });
}

// The program's addresses: read with their sources, set one at a time; the shop's tools.
void register_settings_commands(shell::Shell& shell, CommandContext ctx) {
    using shell::arg;
    using shell::args;
    shell.add_command("cmd_get_app_settings", args(), [ctx](Reply reply) {
        reply(ctx.state->with([](const AppState& s) { return app_settings_reply(s); }));
    });
    shell.add_command("cmd_set_pos_url", args(arg<std::string>("url")), [ctx, &shell](std::string url, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), set_address(ctx, shell, Address::pos, std::move(url)));
    });
    shell.add_command("cmd_set_cloud_url", args(arg<std::string>("url")), [ctx, &shell](std::string url, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), set_address(ctx, shell, Address::cloud, std::move(url)));
    });
    shell.add_command("cmd_open_drawer", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(commands::cmd_open_drawer(ctx)));
    });
    shell.add_command("cmd_open_log_folder", args(), [&shell](Reply reply) {
        std::error_code ignored;
        // The folder may not exist yet, so it is created before it is opened. An error here is
        // ignored because open_folder then reports its own failure to the page.
        std::filesystem::create_directories(log_folder(), ignored);
        auto opened = shell.open_folder(log_folder().string());
        // Both branches are written as Result<Json> because the conditional operator needs one
        // common type. Success carries null, as there is nothing to tell.
        reply(opened ? Result<Json>(Json(nullptr)) : Result<Json>(fail(opened.error())));
    });
    shell.add_command("cmd_save_support_file", args(),
                      [ctx, &shell](Reply reply) { save_support_file(shell, ctx, std::move(reply)); });
}

}  // namespace

// run_desktop calls this before shell.run, so the commands are in place when on_started sends the
// POS window to its page.
void register_desktop_commands(shell::Shell& shell, CommandContext ctx) {
    register_receipt_commands(shell, ctx);
    register_settings_commands(shell, ctx);
    using shell::arg;
    using shell::args;
    register_lan_access_commands(shell, ctx);
    register_store_commands(shell, ctx);
    shell.add_command("cmd_get_status", args(), [ctx](Reply reply) {
        commands::watch_printer(ctx);  // answers with what is known; a due probe runs beside
        spawn_reply(ctx.runtime, std::move(reply), commands::cmd_get_status(ctx.state));
    });
    shell.add_command("cmd_pair", args(arg<std::string>("token"), arg<std::string>("shopId")),
                      [ctx](std::string token, std::string shop_id, Reply reply) {
                          auto task = commands::cmd_pair(ctx, std::move(token), std::move(shop_id));
                          spawn_reply(ctx.runtime, std::move(reply), text_reply(std::move(task)));
                      });
    shell.add_command("cmd_set_printer_config",
                      args(arg<std::string>("connectionType"), arg<std::optional<std::string>>("address"),
                           arg<uint32_t>("paperWidth"), arg<std::optional<bool>>("statusQuery"),
                           arg<std::optional<std::string>>("encoding"), arg<std::optional<uint32_t>>("codePageNumber")),
                      [ctx](std::string connection_type, std::optional<std::string> address, uint32_t paper_width,
                            std::optional<bool> status_query, std::optional<std::string> encoding,
                            std::optional<uint32_t> code_page_number, Reply reply) {
                          db::PrinterSettingsChange change;
                          // Copied as an optional, so that an absent value stays distinct from
                          // false in the change.
                          change.status_query = status_query;
                          change.encoding = std::move(encoding);
                          if (code_page_number) {
                              // The range must be checked before the cast to uint8_t, which would
                              // silently wrap: 256 would become 0 and 300 would become 44. The
                              // value 255 still passes, and an absent number leaves the member
                              // unset.
                              if (*code_page_number > 255) {
                                  reply(
                                      fail("Invalid argument 'codePageNumber' for command cmd_set_printer_config: "
                                           "expected an integer from 0 to 255 or null"));
                                  return;
                              }
                              change.code_page_number = static_cast<uint8_t>(*code_page_number);
                          }
                          auto task = commands::cmd_set_printer(ctx, std::move(connection_type), std::move(address),
                                                                paper_width, std::move(change));
                          spawn_reply(ctx.runtime, std::move(reply), text_reply(std::move(task)));
                      });
    shell.add_command("cmd_get_printer_settings", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), commands::cmd_get_printer_settings(ctx.state));
    });
    // The browsers' policies for the POS origin, for the settings view's "Printing from the browser".
    shell.add_command("cmd_get_browser_access", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), commands::browser_access::cmd_get_browser_access(ctx.runtime));
    });
    shell.add_command("cmd_test_print", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(commands::cmd_test_print(ctx)));
    });
    shell.add_command("cmd_set_printer_watch", args(arg<bool>("enabled")), [ctx](bool enabled, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(commands::cmd_set_printer_watch(ctx, enabled)));
    });
    shell.add_command("cmd_reprint_last", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(commands::cmd_reprint_last(ctx)));
    });
    shell.add_command("cmd_print_code_page_chart", args(), [ctx](Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(commands::cmd_print_code_page_chart(ctx)));
    });
    register_device_commands(shell, ctx);
    shell.add_command("cmd_preview_test_receipt",
                      args(arg<uint32_t>("paperWidth"), arg<std::optional<std::string>>("encoding")),
                      [ctx](uint32_t paper_width, std::optional<std::string> encoding, Reply reply) {
                          auto task = commands::cmd_preview_test_receipt(ctx, paper_width, std::move(encoding));
                          spawn_reply(ctx.runtime, std::move(reply), text_reply(std::move(task)));
                      });
    // Goes through logged_sync instead of calling the sync directly, so a sync started by a page
    // also appears in the log.
    shell.add_command("cmd_sync_now", args(),
                      [ctx](Reply reply) { spawn_reply(ctx.runtime, std::move(reply), logged_sync(ctx)); });
    shell.add_command("cmd_get_autostart", args(), [](Reply reply) { reply(Json(autostart::is_autostart_enabled())); });
    shell.add_command("cmd_set_autostart", args(arg<bool>("enabled")), [](bool enabled, Reply reply) {
        // Runs within the call and uses neither the runtime nor the shared state. The confirming
        // text names the requested value and is sent only after the change was reported as done.
        auto done = autostart::set_autostart(enabled);
        if (!done) {
            reply(fail(done.error()));
            return;
        }
        reply(Json(enabled ? "Auto-start enabled" : "Auto-start disabled"));
    });
    // Windows belong to the main thread, where the bridge delivers every call.
    shell.add_command("cmd_show_pos", args(), [&shell](Reply reply) {
        // A missing window is no error for show_and_focus, so the page gets null whether or not a
        // POS window exists.
        show_and_focus(shell, "pos");
        reply(Json(nullptr));
    });
    shell.add_command("cmd_show_status", args(), [&shell](Reply reply) {
        show_and_focus(shell, "status");
        reply(Json(nullptr));
    });
}

}  // namespace korvel::app
