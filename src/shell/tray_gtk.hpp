// The tray of the GTK shell: a StatusNotifierItem (libayatana-appindicator) where a
// tray host listens on the session bus, else an XEmbed icon (GtkStatusIcon). Both
// carry the same GtkMenu, so a menu entry does the same whichever host clicked it.
// Main thread only.
#pragma once

#include "runtime/expected.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <span>

namespace korvel::shell {

enum class TrayKind { status_notifier, xembed };

class GtkTray {
public:
    // The pictures of one look of the icon: the XEmbed icon (the tray keeps a reference)
    // and the image handed to StatusNotifierItem hosts, as a file.
    struct Look {
        GdkPixbuf* icon = nullptr;
        std::span<const unsigned char> png;
    };
    // normal: the default window icon; trouble: the same with the trouble badge.
    [[nodiscard]] static Result<std::unique_ptr<GtkTray>> create(Look normal, Look trouble, TrayConfig config);
    ~GtkTray();
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    TrayKind kind() const;

    // The icon's look and tooltip (the item's title where a host shows the item).
    void set_state(TrayIcon icon, const std::string& tooltip);

    // A desktop notification (org.freedesktop.Notifications on the session bus), each
    // replacing the last; false without a session bus.
    bool notify(const std::string& title, const std::string& text);

    struct Impl;

private:
    explicit GtkTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace korvel::shell
