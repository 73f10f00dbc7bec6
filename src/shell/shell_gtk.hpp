// The GTK 3 + WebKitGTK 4.1 shell, built as a module that the program loads only in
// desktop mode; this header is shared by the module's files only:
//   shell_gtk.cpp       the shell: window operations, dispatch, the main loop, the entry point
//   window_gtk.cpp      the windows, their navigation policy and the bridge's transport
//   scheme_gtk.cpp      the page scheme that serves the program's own pages
//   pos_outage_gtk.cpp  the POS window's offline page while the hosted POS cannot be loaded
//   tray_gtk.cpp        the tray
// Everything here runs on the main thread; other threads reach it only through
// dispatch(), which queues on the default main context.
#pragma once

#include "shell/bridge.hpp"
#include "shell/config.hpp"
#include "shell/shell.hpp"
#include "shell/tray_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvel::shell::gtk {

struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// The message handler that the bridge's world posts on.
inline constexpr const char* k_handler_name = "korvel";

class GtkShell;

struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The origin of the document now shown: set when a navigation commits, so a page
    // that is about to be replaced (or has been) cannot borrow its successor's rights.
    std::string committed_origin;
    // The whole address of that document: which commands a page of the own origin may
    // call depends on the page.
    std::string committed_uri;
    // The origin of the page the program itself sent this window to ("" for none).
    std::string home_origin;
};

// The POS window's state while its page cannot be loaded.
struct OutageState {
    bool active = false;
    PosOutage outage;
    // A 5xx status whose response the shell refused; names the load failure that follows.
    unsigned refused_status = 0;
    // The offline page's try in flight: settled when the POS loads or fails again.
    std::optional<Reply> pending_try;
};

// Serves the program's pages under config::own_scheme to every webview; local_ip is the
// LAN address the status page's QR image comes from.
void register_page_scheme(const std::string& local_ip);

GObjectPtr<GdkPixbuf> load_png(std::span<const unsigned char> bytes);

class GtkShell final : public Shell {
public:
    explicit GtkShell(ShellOptions options);
    ~GtkShell() override;

protected:
    bool show_impl(std::string_view label) override;
    bool hide_impl(std::string_view label) override;
    bool focus_impl(std::string_view label) override;
    bool navigate_impl(std::string_view label, const std::string& url) override;
    void dispatch_impl(std::function<void()> fn) override;
    [[nodiscard]] Status open_folder_impl(const std::string& path) override;
    void choose_save_path_impl(const std::string& suggested_name,
                               std::function<void(std::optional<std::string>)> chosen) override;
    [[nodiscard]] Status build_tray_impl(TrayConfig tray) override;
    void set_tray_state_impl(TrayIcon icon, const std::string& tooltip) override;
    bool notify_impl(const std::string& title, const std::string& text) override;
    void exit_impl(int code) override;
    int run_impl(std::function<void()> on_started) override;

private:
    Window* find(std::string_view label);

    // window_gtk.cpp
    void create_window(const config::WindowConfig& config);
    void add_bridge(WebKitUserContentManager* content);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);

    // pos_outage_gtk.cpp
    void add_offline_commands();
    void watch_pos_outage(Window& w);
    static void on_pos_committed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_pos_response(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data);
    static gboolean on_pos_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                       gpointer data);

    ShellOptions m_options;
    Bridge m_bridge;
    std::string m_world_script;
    std::string m_page_script;
    std::thread::id m_main_thread = std::this_thread::get_id();
    GObjectPtr<GdkPixbuf> m_icon;
    GObjectPtr<GdkPixbuf> m_trouble_icon;
    std::vector<std::unique_ptr<Window>> m_windows;
    std::unique_ptr<GtkTray> m_tray;
    OutageState m_outage;
    bool m_running = false;
    int m_exit_code = 0;
};

}  // namespace korvel::shell::gtk
