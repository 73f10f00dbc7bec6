// The files compiled into the program at build time: the pages (the status page and
// the POS window's offline page), the hash of each page's inline script (computed by
// the build, so a changed script changes it), the page bridge's scripts and the icons.
// Generated from web/ and icons/ by tools/embed_assets.cpp.
#pragma once

#include <span>
#include <string_view>

namespace korvel::shell::assets {

struct EmbeddedPage {
    std::string_view path;  // "/index.html"
    std::string_view html;
    std::string_view script_sha256;  // Base64 of the SHA-256 of the bytes between "<script>" and "</script>"
};

// Every embedded page; the status page first.
extern const std::span<const EmbeddedPage> pages;

// The status page.
extern const std::string_view index_html;
// Base64 of the SHA-256 of the bytes between "<script>" and "</script>".
extern const std::string_view script_sha256;
// web/bridge_world.js and web/bridge_page.js, before the shell fills in their values.
extern const std::string_view bridge_world_js;
extern const std::string_view bridge_page_js;
// icons/32x32.png: the default window icon, also the tray icon.
extern const std::span<const unsigned char> window_icon_png;
// icons/icon.png: the declared tray image (empty while the icon set lacks it).
extern const std::span<const unsigned char> tray_image_png;
// icons/trouble-32x32.png and icons/trouble.png (512): the same with the trouble badge, for
// the tray while the printer has a problem.
extern const std::span<const unsigned char> trouble_icon_png;
extern const std::span<const unsigned char> trouble_image_png;

}  // namespace korvel::shell::assets
