/*
 * Carries out the shell's operations with GTK and exports the C function that creates the shell.
 * The constructor takes the default main context and loads the icon; run_impl() then prepares the
 * page scheme and cookies, creates the windows and stays in gtk_main() until exit_impl() ends it.
 * Window operations find their window by label in m_windows. Other threads get in through
 * dispatch_impl(), which queues their work for the main loop.
 */
#include "shell/shell_gtk.hpp"

#include "shell/assets.hpp"
#include "shell/url.hpp"

#include <utility>

namespace korvel::shell::gtk {

GObjectPtr<GdkPixbuf> load_png(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return nullptr;
    if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        return nullptr;
    }
    // The loader owns the pixbuf and this only borrows it; without the extra reference it would be
    // freed with the loader on return.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return GObjectPtr<GdkPixbuf>(pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
}

// m_bridge is built from m_options and both scripts from m_bridge, so the header must keep
// declaring these members in this order.
GtkShell::GtkShell(ShellOptions options)
    : m_options(std::move(options)),
      m_bridge(m_options.pos_origin),
      m_world_script(m_bridge.world_script(k_handler_name)),
      m_page_script(m_bridge.page_script()) {
    // The main thread owns the default context for the shell's whole life, so a
    // worker's g_main_context_invoke always queues instead of running GTK code itself.
    g_main_context_acquire(nullptr);
    m_icon = load_png(assets::window_icon_png);
    if (m_icon) gtk_window_set_default_icon(m_icon.get());
    add_offline_commands();
}

GtkShell::~GtkShell() {
    m_tray.reset();
    // The Window records outlive this loop, since members are destroyed after the body, so signal
    // handlers that fire during the destroy can still use them.
    for (auto& w : m_windows) {
        if (w->window) gtk_widget_destroy(w->window);
    }
    g_main_context_release(nullptr);
}

bool GtkShell::show_impl(std::string_view label) {
    auto* w = find(label);
    if (!w) return false;
    gtk_widget_show(w->window);
    return true;
}

bool GtkShell::hide_impl(std::string_view label) {
    auto* w = find(label);
    if (!w) return false;
    gtk_widget_hide(w->window);
    return true;
}

bool GtkShell::focus_impl(std::string_view label) {
    auto* w = find(label);
    if (!w) return false;
    guint32 time = gtk_get_current_event_time();
    // The time of the event being handled shows the window manager that the user asked for this;
    // outside an event it is 0, which is GDK_CURRENT_TIME.
    gtk_window_present_with_time(GTK_WINDOW(w->window), time ? time : GDK_CURRENT_TIME);
    return true;
}

bool GtkShell::navigate_impl(std::string_view label, const std::string& url) {
    auto* w = find(label);
    if (!w) return false;
    // Where the program sends a window is where it stays (see keeps_page()).
    w->home_origin = origin_of(url).value_or("");
    // The load goes on after this returns: true means that the window exists, not that the page
    // has loaded.
    webkit_web_view_load_uri(w->view, url.c_str());
    return true;
}

Status GtkShell::open_folder_impl(const std::string& path) {
    GObjectPtr<GFile> folder(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(folder.get());
    GError* error = nullptr;
    bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (opened) return {};
    std::string text = error ? error->message : "no program opens folders";
    if (error) g_error_free(error);
    return fail("Cannot open " + path + ": " + text);
}

void GtkShell::choose_save_path_impl(const std::string& suggested_name,
                                     std::function<void(std::optional<std::string>)> chosen) {
    auto* status = find("status");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Save support file", status ? GTK_WINDOW(status->window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    if (const char* home = g_get_home_dir()) gtk_file_chooser_set_current_folder(chooser, home);
    // Modal but not blocking: the main loop goes on while the user chooses.
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(chosen));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                         // Takes back ownership of the heap copy made for this C callback, so it
                         // is freed when the handler ends, whatever the response.
                         std::unique_ptr<std::function<void(std::optional<std::string>)>> callback(
                             static_cast<std::function<void(std::optional<std::string>)>*>(data));
                         std::optional<std::string> path;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
                                 path = name;
                                 g_free(name);
                             }
                         }
                         (*callback)(std::move(path));
                         // GTK does not own a native dialog, so the reference from its creation is
                         // dropped here, after the last use of self.
                         g_object_unref(self);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::dispatch_impl(std::function<void()> fn) {
    // On the main thread fn has finished before dispatch() returns, and it runs ahead of jobs that
    // other threads queued earlier.
    if (std::this_thread::get_id() == m_main_thread) {
        fn();
        return;
    }
    auto* job = new std::function<void()>(std::move(fn));
    // The job runs once, as G_SOURCE_REMOVE takes its source away; the last function then frees
    // it.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Status GtkShell::build_tray_impl(TrayConfig tray) {
    if (m_tray) return fail("the tray exists already");
    auto png = assets::tray_image_png.empty() ? assets::window_icon_png : assets::tray_image_png;
    if (!m_trouble_icon) m_trouble_icon = load_png(assets::trouble_icon_png);
    auto created =
        GtkTray::create({m_icon.get(), png}, {m_trouble_icon.get(), assets::trouble_image_png}, std::move(tray));
    if (!created) return fail(created.error());
    // Set only on success, so a new try after a failed creation is not refused as a duplicate.
    m_tray = std::move(*created);
    return {};
}

void GtkShell::set_tray_state_impl(TrayIcon icon, const std::string& tooltip) {
    if (m_tray) m_tray->set_state(icon, tooltip);
}

bool GtkShell::notify_impl(const std::string& title, const std::string& text) {
    return m_tray && m_tray->notify(title, text);
}

void GtkShell::exit_impl(int code) {
    m_exit_code = code;
    if (m_running) gtk_main_quit();
}

int GtkShell::run_impl(std::function<void()> on_started) {
    // This and the cookie storage come before the windows, so that their first loads already have
    // them.
    register_page_scheme(m_options.local_ip);
    // Cookies and storage of the hosted POS survive a restart.
    if (!m_options.data_dir.empty() && g_mkdir_with_parents(m_options.data_dir.c_str(), 0700) == 0) {
        auto cookies = m_options.data_dir + "/cookies.sqlite";
        auto* manager = webkit_web_context_get_cookie_manager(webkit_web_context_get_default());
        webkit_cookie_manager_set_persistent_storage(manager, cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    for (const auto& config : config::windows) create_window(config);
    if (on_started) on_started();
    m_running = true;
    gtk_main();
    m_running = false;
    return m_exit_code;
}

// The pointer is borrowed. Each Window sits in its own unique_ptr, so its address holds when
// m_windows grows.
Window* GtkShell::find(std::string_view label) {
    for (auto& w : m_windows) {
        if (w->label == label) return w.get();
    }
    return nullptr;
}

}  // namespace korvel::shell::gtk

// The module's one entry point, looked up by the loader.
extern "C" __attribute__((visibility("default"))) korvel::shell::Shell* korvel_create_gtk_shell(
    const korvel::shell::ShellOptions* options, std::string* error) {
    g_set_prgname(std::string(korvel::shell::config::package_name).c_str());
    g_set_application_name(std::string(korvel::shell::config::product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        if (error) *error = "cannot open the display";
        return nullptr;
    }
    // An exception must not leave this C entry point, so it becomes error text and null. On
    // success the caller owns the shell.
    try {
        return new korvel::shell::gtk::GtkShell(*options);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return nullptr;
    }
}
