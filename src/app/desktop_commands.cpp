#include "app/desktop.hpp"
#include "autostart/autostart.hpp"
#include "commands/commands.hpp"
#include "sync/sync.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace korvel::app {
namespace {

using shell::ArgType;
using shell::Json;
using shell::Reply;

// Runs a command's task on the runtime and settles the page's promise with its
// outcome; a task that throws is answered like a failed blocking job.
void spawn_reply(Runtime& runtime, Reply reply, Task<Result<Json>> task) {
    asio::co_spawn(runtime.io(), std::move(task), [reply = std::move(reply)](std::exception_ptr error, Result<Json> result) {
        if (!error) {
            reply(std::move(result));
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reply(fail(std::string("Task failed: ") + e.what()));
        } catch (...) {
            reply(fail("Task failed: the task ended abnormally"));
        }
    });
}

Task<Result<Json>> text_reply(Task<Result<std::string>> task) {
    auto result = co_await std::move(task);
    if (!result) co_return fail(result.error());
    co_return Json(*result);
}

Task<Result<Json>> show_reply(shell::Shell& shell, std::string label) {
    // Windows belong to the main thread: the show is carried over there.
    shell.dispatch([&shell, label] { show_and_focus(shell, label); });
    co_return Json(nullptr);
}

}  // namespace

void register_desktop_commands(shell::Shell& shell, CommandContext ctx) {
    shell.add_command("cmd_get_status", {}, [ctx](const Json&, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), commands::cmd_get_status(ctx.state));
    });
    shell.add_command("cmd_pair", {{"token", ArgType::string}, {"shopId", ArgType::string}},
                      [ctx](const Json& args, Reply reply) {
                          auto task = commands::cmd_pair(ctx, args["token"].get<std::string>(), args["shopId"].get<std::string>());
                          spawn_reply(ctx.runtime, std::move(reply), text_reply(std::move(task)));
                      });
    shell.add_command("cmd_set_printer_config",
                      {{"connectionType", ArgType::string},
                       {"address", ArgType::optional_string},
                       {"paperWidth", ArgType::u32},
                       {"statusQuery", ArgType::optional_boolean},
                       {"encoding", ArgType::optional_string},
                       {"codePageNumber", ArgType::optional_u32}},
                      [ctx](const Json& args, Reply reply) {
                          std::optional<std::string> address;
                          if (args["address"].is_string()) address = args["address"].get<std::string>();
                          db::PrinterSettingsChange change;
                          if (args["statusQuery"].is_boolean()) change.status_query = args["statusQuery"].get<bool>();
                          if (args["encoding"].is_string()) change.encoding = args["encoding"].get<std::string>();
                          if (args["codePageNumber"].is_number()) {
                              auto number = args["codePageNumber"].get<uint32_t>();
                              if (number > 255) {
                                  reply(fail("Invalid argument 'codePageNumber' for command cmd_set_printer_config: "
                                             "expected an integer from 0 to 255 or null"));
                                  return;
                              }
                              change.code_page_number = static_cast<uint8_t>(number);
                          }
                          auto task = commands::cmd_set_printer(ctx, args["connectionType"].get<std::string>(), std::move(address),
                                                  args["paperWidth"].get<uint32_t>(), std::move(change));
                          spawn_reply(ctx.runtime, std::move(reply), text_reply(std::move(task)));
                      });
    shell.add_command("cmd_get_printer_settings", {}, [ctx](const Json&, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), commands::cmd_get_printer_settings(ctx.state));
    });
    shell.add_command("cmd_test_print", {}, [ctx](const Json&, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(commands::cmd_test_print(ctx)));
    });
    shell.add_command("cmd_print_code_page_chart", {}, [ctx](const Json&, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(commands::cmd_print_code_page_chart(ctx)));
    });
    shell.add_command("cmd_sync_now", {}, [ctx](const Json&, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), text_reply(sync::cmd_sync_now(ctx)));
    });
    shell.add_command("cmd_get_autostart", {}, [](const Json&, Reply reply) {
        reply(Json(autostart::is_autostart_enabled()));
    });
    shell.add_command("cmd_set_autostart", {{"enabled", ArgType::boolean}}, [](const Json& args, Reply reply) {
        bool enabled = args["enabled"].get<bool>();
        auto done = autostart::set_autostart(enabled);
        if (!done) {
            reply(fail(done.error()));
            return;
        }
        reply(Json(enabled ? "Auto-start enabled" : "Auto-start disabled"));
    });
    shell.add_command("cmd_show_pos", {}, [ctx, &shell](const Json&, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), show_reply(shell, "pos"));
    });
    shell.add_command("cmd_show_status", {}, [ctx, &shell](const Json&, Reply reply) {
        spawn_reply(ctx.runtime, std::move(reply), show_reply(shell, "status"));
    });
}

}  // namespace korvel::app
