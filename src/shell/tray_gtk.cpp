#include "shell/tray_gtk.hpp"

#include "shell/config.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>

// GtkStatusIcon is the XEmbed tray, still the only one that panels without a
// StatusNotifierItem host (trayer, stalonetray, older XFCE) show.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace korvel::shell {
namespace {

constexpr const char* k_watcher = "org.kde.StatusNotifierWatcher";
constexpr const char* k_impl_key = "korvel-tray";

// Whether a session bus can be reached without starting one: GLib would otherwise
// try to autolaunch a bus for an X session, and the indicator library assumes a bus.
bool session_bus_configured() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    auto socket = std::string(runtime) + "/bus";
    return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

// The session bus, when there is one; null otherwise.
GDBusConnection* session_bus() {
    if (!session_bus_configured()) return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return bus;
}

// A watcher alone shows nothing: an item is visible only where a host has
// registered with it (a panel, a dock, a shell extension).
bool status_notifier_host_present(GDBusConnection* bus) {
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, k_watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", k_watcher, "IsStatusNotifierHostRegistered"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

}  // namespace

struct GtkTray::Impl {
    TrayConfig config;  // config.tooltip: the tooltip shown now
    GdkPixbuf* icon = nullptr;
    GdkPixbuf* trouble_icon = nullptr;
    TrayIcon shown = TrayIcon::normal;
    GtkWidget* menu = nullptr;
    GtkWidget* first_item = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    guint click_timer = 0;
    std::span<const unsigned char> icon_png;
    std::span<const unsigned char> trouble_png;
    std::string theme_dir;  // where the hosts' icon files are ("" until written)
    // The last notification's id, replaced by the next; shared with the call under way,
    // which may end after the tray.
    std::shared_ptr<guint32> notification_id = std::make_shared<guint32>(0);
    // While the XEmbed icon stands in, the bus is watched for a host that comes later
    // (a panel that starts after the program, as at logon).
    GDBusConnection* bus = nullptr;
    guint watch_id = 0;
    guint host_signal_id = 0;

    ~Impl() {
        stop_watching();
        if (bus) g_object_unref(bus);
        if (click_timer) g_source_remove(click_timer);
        if (indicator) {
            g_object_set_data(G_OBJECT(indicator), k_impl_key, nullptr);
            g_object_unref(indicator);
        }
        if (status_icon) g_object_unref(status_icon);
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        if (icon) g_object_unref(icon);
        if (trouble_icon) g_object_unref(trouble_icon);
    }

    GdkPixbuf* shown_icon() const { return shown == TrayIcon::trouble && trouble_icon ? trouble_icon : icon; }
    std::string icon_name(TrayIcon look) const {
        auto name = std::string(config::package_name);
        return look == TrayIcon::trouble ? name + "-trouble" : name;
    }

    void set_state(TrayIcon look, const std::string& tooltip) {
        shown = look;
        config.tooltip = tooltip;
        if (status_icon) {
            gtk_status_icon_set_from_pixbuf(status_icon, shown_icon());
            gtk_status_icon_set_tooltip_text(status_icon, tooltip.c_str());
        }
        if (indicator) {
            app_indicator_set_icon_full(indicator, icon_name(look).c_str(), tooltip.c_str());
            app_indicator_set_title(indicator, tooltip.c_str());
        }
    }

    bool notify(const std::string& title, const std::string& text) {
        if (!bus) bus = session_bus();
        if (!bus) return false;
        // Servers read the body as markup: a reason is shown as the text it is.
        char* body = g_markup_escape_text(text.c_str(), -1);
        auto icon_file = theme_dir.empty() ? std::string() : theme_dir + "/" + icon_name(TrayIcon::normal) + ".png";
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(std::string(config::package_name).c_str()));
        auto* params = g_variant_new("(susssasa{sv}i)", std::string(config::product_name).c_str(), *notification_id,
                                     icon_file.c_str(), title.c_str(), body, nullptr, &hints, -1);
        g_free(body);
        // Not waited for: a notification server that is slow to start must not hold the tray.
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<guint32>> last(static_cast<std::shared_ptr<guint32>*>(data));
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply) return;
                g_variant_get(reply, "(u)", last->get());
                g_variant_unref(reply);
            },
            new std::shared_ptr<guint32>(notification_id));
        return true;
    }

    void build_menu() {
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
        for (const auto& item : config.items) {
            GtkWidget* entry = nullptr;
            if (item.id.empty()) {
                entry = gtk_separator_menu_item_new();
            } else {
                entry = gtk_menu_item_new_with_label(item.label.c_str());
                if (!first_item) first_item = entry;
                g_object_set_data_full(G_OBJECT(entry), "korvel-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                                     auto* self = static_cast<Impl*>(data);
                                     auto* id =
                                         static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "korvel-id"));
                                     if (self->config.on_menu && id) self->config.on_menu(id);
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
    }

    // The icon is created shown, with its image. Hiding it at creation and showing it
    // later, or naming it (gtk_status_icon_set_name) once created, makes GTK take the
    // tray's window down and up again while the tray embeds it, and GDK then reports a
    // map of an already mapped window (a Gdk-CRITICAL about toplevel updates on about
    // half of the starts under trayer). Its class name already is the program's name.
    void set_xembed_visible(bool visible) {
        if (!status_icon) {
            if (!visible) return;
            status_icon = gtk_status_icon_new_from_pixbuf(shown_icon());
            gtk_status_icon_set_title(status_icon, std::string(config::product_name).c_str());
            gtk_status_icon_set_tooltip_text(status_icon, config.tooltip.c_str());
            g_signal_connect(status_icon, "button-press-event", G_CALLBACK(on_press), this);
            g_signal_connect(status_icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                                 static_cast<Impl*>(data)->popup_menu();
                             }),
                             this);
            return;
        }
        gtk_status_icon_set_visible(status_icon, visible ? TRUE : FALSE);
    }

    static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event->type == GDK_2BUTTON_PRESS) {
            if (self->click_timer) {
                g_source_remove(self->click_timer);
                self->click_timer = 0;
            }
            gtk_menu_popdown(GTK_MENU(self->menu));
            if (self->config.on_icon) self->config.on_icon(TrayEvent::double_click);
            return TRUE;
        }
        if (event->type != GDK_BUTTON_PRESS) return TRUE;
        if (self->config.on_icon) self->config.on_icon(TrayEvent::click);
        // The menu waits out the double-click time: open at once, its grab would swallow
        // the second click of a double click.
        gint double_click_ms = 400;
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms, nullptr);
        if (self->click_timer) g_source_remove(self->click_timer);
        self->click_timer = g_timeout_add(
            static_cast<guint>(double_click_ms),
            +[](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                impl->click_timer = 0;
                impl->popup_menu();
                return G_SOURCE_REMOVE;
            },
            self);
        return TRUE;
    }

    void popup_menu() {
        if (!menu || !status_icon) return;
        gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, status_icon, 0,
                       gtk_get_current_event_time());
    }

    // The library's own fallback would build a second GtkStatusIcon and name it once
    // shown; these replace it with ours, for a watcher that goes away and comes back.
    static GtkStatusIcon* on_fallback(AppIndicator* indicator) {
        if (auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(indicator), k_impl_key))) {
            self->set_xembed_visible(true);
        }
        return nullptr;
    }

    static void on_unfallback(AppIndicator* indicator, GtkStatusIcon*) {
        if (auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(indicator), k_impl_key))) {
            self->set_xembed_visible(false);
        }
    }

    // The icons go to hosts as files: a theme folder of the program's own.
    std::string write_icon_theme() {
        auto dir = std::string(g_get_user_runtime_dir()) + "/korvel-pos/tray-icons";
        if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
        for (auto [look, png] : {std::pair{TrayIcon::normal, icon_png}, std::pair{TrayIcon::trouble, trouble_png}}) {
            if (png.empty()) continue;
            auto path = dir + "/" + icon_name(look) + ".png";
            if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char*>(png.data()),
                                     static_cast<gssize>(png.size()), nullptr)) {
                return {};
            }
        }
        return dir;
    }

    void stop_watching() {
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (host_signal_id) g_dbus_connection_signal_unsubscribe(bus, host_signal_id);
        watch_id = host_signal_id = 0;
    }

    void watch_for_host() {
        if (!bus) return;
        watch_id = g_bus_watch_name_on_connection(
            bus, k_watcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                static_cast<Impl*>(data)->host_may_be_there();
            },
            nullptr, this, nullptr);
        host_signal_id = g_dbus_connection_signal_subscribe(
            bus, nullptr, k_watcher, "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                static_cast<Impl*>(data)->host_may_be_there();
            },
            this, nullptr);
    }

    void host_may_be_there() {
        // Not from inside the bus's own callback: the indicator library sets up its
        // proxies on the same connection.
        g_idle_add(
            +[](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->take_over_from_xembed();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void take_over_from_xembed() {
        if (indicator || !status_notifier_host_present(bus)) return;
        // The watcher's own fallback handling takes over from here.
        if (start_status_notifier()) {
            stop_watching();
            set_xembed_visible(false);
        }
    }

    bool start_status_notifier() {
        auto theme = write_icon_theme();
        if (theme.empty()) return false;
        theme_dir = theme;
        auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        klass->fallback = on_fallback;
        klass->unfallback = on_unfallback;
        g_type_class_unref(klass);

        auto name = std::string(config::package_name);
        indicator = app_indicator_new_with_path(name.c_str(), icon_name(shown).c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme.c_str());
        if (!indicator) return false;
        g_object_set_data(G_OBJECT(indicator), k_impl_key, this);
        g_signal_connect(indicator, "connection-changed",
                         G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                             if (connected) static_cast<Impl*>(data)->set_xembed_visible(false);
                         }),
                         this);
        app_indicator_set_title(indicator, config.tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        // A middle click (the host's secondary activation) runs the first entry, Show POS.
        if (first_item) app_indicator_set_secondary_activate_target(indicator, first_item);
        // Hosts hide passive items.
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        return true;
    }
};

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
GtkTray::~GtkTray() = default;

TrayKind GtkTray::kind() const { return m_impl->indicator ? TrayKind::status_notifier : TrayKind::xembed; }

void GtkTray::set_state(TrayIcon icon, const std::string& tooltip) { m_impl->set_state(icon, tooltip); }

bool GtkTray::notify(const std::string& title, const std::string& text) { return m_impl->notify(title, text); }

Result<std::unique_ptr<GtkTray>> GtkTray::create(Look normal, Look trouble, TrayConfig config) {
    if (!normal.icon) return fail("the default window icon is missing");
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->icon = GDK_PIXBUF(g_object_ref(normal.icon));
    if (trouble.icon) impl->trouble_icon = GDK_PIXBUF(g_object_ref(trouble.icon));
    impl->icon_png = normal.png;
    impl->trouble_png = trouble.png;
    impl->build_menu();
    impl->bus = session_bus();
    if (!(status_notifier_host_present(impl->bus) && impl->start_status_notifier())) {
        impl->set_xembed_visible(true);
        impl->watch_for_host();
    }
    return std::unique_ptr<GtkTray>(new GtkTray(std::move(impl)));
}

}  // namespace korvel::shell
