// The Windows desktop mode: the print server, the tray and the native status window. The
// actions go through the same commands as the Linux tray and the status page.
#include "app/headless.hpp"

#include "app/services.hpp"
#include "app/settings.hpp"
#include "autostart/autostart.hpp"
#include "commands/commands.hpp"
#include "http_server/qr_png.hpp"
#include "runtime/log.hpp"
#include "state/product.hpp"
#include "sync/sync.hpp"
#include "tray/browser.hpp"
#include "tray/status_window.hpp"
#include "tray/tray.hpp"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

namespace korvel::app {
namespace {

using log::Target;

tray::StatusFacts status_facts(const nlohmann::ordered_json& status, bool autostart) {
    tray::StatusFacts facts;
    const auto local_ip = status.value("localIp", std::string());
    facts.printer_connected = status.value("printerConnected", false);
    const auto& name = status["printerName"];
    if (!facts.printer_connected) {
        facts.printer = "Disconnected";
    } else {
        facts.printer = name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : "Connected";
    }
    facts.address = local_ip + ":" + std::to_string(k_print_server_port);
    facts.qr_text = http_server::pairing_qr_text(local_ip);
    const auto& last_sync = status["lastSyncAt"];
    facts.last_sync =
        last_sync.is_string() && !last_sync.get<std::string>().empty() ? last_sync.get<std::string>() : "Never";
    facts.autostart = autostart;
    return facts;
}

std::string pos_address(const std::string& pos_url) {
    return tray::is_web_address(pos_url) ? pos_url : std::string(k_default_pos_url);
}

// The main thread's part of the desktop: what the loop's handlers reach.
class Desktop {
public:
    explicit Desktop(CommandContext ctx) : m_ctx(std::move(ctx)) {}

    Status build_tray() {
        tray::TrayOptions options;
        options.tooltip = "Korvel POS";
        options.items = {
            {"open_pos", "Open POS"}, {"show_status", "Show Status"}, {"", ""}, {"sync_now", "Sync Now"}, {"", ""},
            {"quit", "Quit"}};
        options.on_menu = [this](std::string_view id) { on_menu(id); };
        options.on_double_click = [this] { open_pos(); };
        auto created = tray::Tray::create(std::move(options));
        if (!created) return fail(created.error());
        m_tray = std::move(*created);
        return {};
    }

    int run() { return m_tray->run(); }

    // A later start's request, from the channel's thread: the window opens on the tray's.
    bool show_window(std::string_view label) {
        if (label != "pos" && label != "status") return false;
        m_tray->post([this, status = label == "status"] { status ? show_status() : open_pos(); });
        return true;
    }

    // Before the runtime stops: no task may reach the windows afterwards.
    void close() {
        m_status.reset();
        m_tray.reset();
    }

private:
    void on_menu(std::string_view id) {
        if (id == "open_pos") {
            open_pos();
        } else if (id == "show_status") {
            show_status();
        } else if (id == "sync_now") {
            log::info(Target::tray, "Sync triggered from tray");
            sync_now();
        } else if (id == "quit") {
            m_tray->quit(0);
        }
    }

    void open_pos() {
        // The address of now: a changed POS address counts at once.
        auto url = pos_address(m_ctx.state->with([](const AppState& s) { return s.pos_url; }));
        if (auto opened = tray::open_in_browser(url); !opened) log::error(Target::tray, "{}", opened.error());
    }

    void show_status() {
        if (!m_status) {
            tray::StatusWindowOptions options;
            options.on_refresh = [this] { refresh(); };
            options.on_autostart = [this](bool enabled) {
                // Registry calls, on the main thread as the status page's switch.
                if (auto set = autostart::set_autostart(enabled); !set) {
                    log::error(Target::tray, "Auto-start toggle failed: {}", set.error());
                }
                refresh();
            };
            options.on_sync = [this] { sync_now(); };
            options.on_open_pos = [this] { open_pos(); };
            auto created = tray::StatusWindow::create(std::move(options));
            if (!created) {
                log::error(Target::tray, "{}", created.error());
                return;
            }
            m_status = std::move(*created);
        }
        m_status->show();
    }

    void refresh() { m_ctx.runtime.spawn(fetch_status()); }

    Task<void> fetch_status() {
        auto job = commands::cmd_get_status(m_ctx.state);
        auto status = co_await std::move(job);
        if (!status) co_return;
        m_tray->post([this, status = std::move(*status)] {
            if (m_status) m_status->update(status_facts(status, autostart::is_autostart_enabled()));
        });
    }

    void sync_now() { m_ctx.runtime.spawn(run_sync()); }

    // The same sync as cmd_sync_now; the outcome goes to the log and, when it is open, the
    // status window.
    Task<void> run_sync() {
        auto job = sync::cmd_sync_now(m_ctx);
        auto result = co_await std::move(job);
        if (result) {
            log::info(Target::tray, "{}", *result);
        } else {
            log::error(Target::tray, "Sync failed: {}", result.error());
        }
        std::string text = result ? *result : "Sync failed";
        m_tray->post([this, text = std::move(text)] {
            if (m_status) m_status->show_sync_result(text);
        });
        refresh();
    }

    CommandContext m_ctx;
    std::unique_ptr<tray::Tray> m_tray;
    std::unique_ptr<tray::StatusWindow> m_status;
};

}  // namespace

// An interactive Windows session always has its desktop.
bool has_display() { return true; }

int run_desktop(DesktopOptions options) {
    // Started from the Start menu or at logon, the console window was made for this process
    // alone and would stand beside the tray: let it go. One shared with a shell stays.
    DWORD console_processes[2];
    if (GetConsoleProcessList(console_processes, 2) == 1) FreeConsole();
    start_logging();
    auto copy = std::make_shared<RunningCopy>();
    auto claim = claim_running_copy(copy);
    if (claim.held_elsewhere) return hand_over(options.show_status ? "status" : "pos");
    if (!claim.channel)
        log::error(Target::app, "Settings changed from the command line apply at the next start: {}", claim.error);
    auto started = start_up();
    copy->attach(started.state, started.db);
    int code = 0;
    {
        Runtime runtime;
        CommandContext ctx{runtime, started.state, started.db, false, make_print_queues()};
        Desktop desktop(ctx);
        if (auto built = desktop.build_tray(); !built) {
            // Nothing could end the program without its icon: the print bridge's stop handlers can.
            log::error(Target::app, "Failed to setup tray: {}", built.error());
            runtime.stop();
            return serve_headless(started, std::move(claim.channel));
        }
        start_print_server_task(ctx);
        copy->set_hooks(
            {.applied = {}, .show = [&desktop](std::string_view label) { return desktop.show_window(label); }});
        log::info(Target::app, "Korvel POS Desktop started");
        code = desktop.run();
        log::info(Target::app, "Korvel POS Desktop stopped");
        claim.channel.reset();
        runtime.stop();
        desktop.close();
    }
    return code;
}

}  // namespace korvel::app
