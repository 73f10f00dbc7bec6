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
    // icon: the default window icon (the XEmbed icon; the tray keeps a reference);
    // icon_png: the image handed to StatusNotifierItem hosts, as a file.
    [[nodiscard]] static Result<std::unique_ptr<GtkTray>> create(GdkPixbuf* icon,
                                                                 std::span<const unsigned char> icon_png,
                                                                 TrayConfig config);
    ~GtkTray();
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    TrayKind kind() const;

    struct Impl;

private:
    explicit GtkTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace korvel::shell
