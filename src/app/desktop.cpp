#include "app/desktop.hpp"

#include "app/headless.hpp"
#include "app/services.hpp"
#include "app/settings.hpp"
#include "platform/data_folder.hpp"
#include "app/log_target.hpp"
#include "shell/url.hpp"

#include <boost/asio/post.hpp>

namespace korvel::app {

std::string pos_window_url(const std::string& pos_url) {
    return shell::parse_absolute_url(pos_url).value_or(k_default_pos_url);
}

std::string bridge_origin(const std::string& pos_url) {
    auto origin = shell::origin_of(pos_window_url(pos_url)).value_or("");
    if (origin.empty() || shell::bridge_may_admit(origin)) return origin;
    // Anyone between the till and a plain-http server could serve this page.
    log::error(k_log, "The POS page {} gets no window.korvel: plain http is trusted only on this computer; use https",
               origin);
    return "";
}

void on_started(shell::Shell& shell, CommandContext ctx, const Started& started) {
    if (shell.navigate("pos", pos_window_url(started.pos_url))) {
        shell.show("pos");
        // The text as read from the environment, not the fallback.
        log::info(k_log, "POS window loading: {}", started.pos_url);
    } else if (started.first_start) {
        show_first_start(shell, ctx);
    }
    start_print_server_task(ctx);
    if (auto tray = build_tray(shell, ctx); !tray) log::error(k_log, "Failed to setup tray: {}", tray.error());
    log::info(k_log, "Korvel POS Desktop started");
}

void show_first_start(shell::Shell& shell, const CommandContext& ctx) {
    // Without a POS window a first start would show nothing but the tray icon: the status
    // window shows the shop where the printer is set. Once per user's store.
    show_and_focus(shell, "status");
    if (!ctx.db) return;
    asio::post(ctx.runtime.blocking_pool(), [db = ctx.db] {
        (void)db->with_connection([](db::Connection& c) { return db::upsert_setting(c, k_first_started_key, "1"); });
    });
}

void on_pos_outage_began(const shell::PosOutage& outage) {
    // The origin only: the rest of a POS address may carry a session's identifiers.
    log::error(k_log, "POS could not be loaded from {}: {}; the offline page keeps trying",
               shell::origin_of(outage.url).value_or("the POS address"), outage.detail);
}

void on_pos_outage_ended() { log::info(k_log, "POS loaded again"); }

void show_pos_address(shell::Shell& shell, const SharedState& state) {
    auto url = state->with([](const AppState& s) { return s.pos_url; });
    shell.dispatch([&shell, url] {
        if (shell.navigate("pos", pos_window_url(url))) log::info(k_log, "POS window loading: {}", url);
    });
}

// The running copy's answers on the desktop: a reloaded POS address goes to the POS
// window at once, and a later start's request shows a window.
RunningCopy::Hooks desktop_hooks(shell::Shell& shell, SharedState state) {
    RunningCopy::Hooks hooks;
    hooks.applied = [&shell, state](std::string_view key) {
        if (key == k_pos_url_key) show_pos_address(shell, state);
    };
    hooks.show = [&shell](std::string_view label) {
        if (label != "pos" && label != "status") return false;
        shell.dispatch([&shell, label = std::string(label)] { show_and_focus(shell, label); });
        return true;
    };
    return hooks;
}

int run_desktop(DesktopOptions desktop) {
    start_logging();
    auto copy = std::make_shared<RunningCopy>();
    auto claim = claim_running_copy(copy);
    if (claim.held_elsewhere) return hand_over(desktop.show_status ? "status" : "pos");
    if (!claim.channel)
        log::error(k_log, "Settings changed from the command line apply at the next start: {}", claim.error);
    auto started = start_up();
    copy->attach(started.state, started.db);

    shell::ShellOptions options;
    options.local_ip = started.state->with([](const AppState& s) { return s.local_ip; });
    options.pos_origin = bridge_origin(started.pos_url);
    options.data_dir = (platform::user_data_folder() / "korvel-pos" / "webview").string();
    options.pos_url = pos_window_url(started.pos_url);
    auto created = shell::create_shell(options);
    if (!created) {
        // A till whose display is gone (a stale DISPLAY, a broken desktop) still prints.
        log::error(k_log, "{}", created.error());
        log::info(k_log, "No display found: running headless");
        return serve_headless(started, std::move(claim.channel));
    }
    auto& shell = **created;

    int code = 0;
    {
        // Stopped before the shell goes, so no task reaches a destroyed window.
        Runtime runtime;
        CommandContext ctx{runtime, started.state, started.db, make_print_queues()};
        register_desktop_commands(shell, ctx);
        shell.set_close_handler([&shell](std::string_view label) { return on_close_requested(shell, label); });
        shell.set_pos_outage_handlers(on_pos_outage_began, on_pos_outage_ended);
        copy->set_hooks(desktop_hooks(shell, started.state));
        code = shell.run([&] {
            on_started(shell, ctx, started);
            if (desktop.show_status) show_and_focus(shell, "status");
        });
        log::info(k_log, "Korvel POS Desktop stopped");
        // The channel's thread must not reach the shell once it is gone.
        claim.channel.reset();
        runtime.stop();
    }
    return code;
}

}  // namespace korvel::app
