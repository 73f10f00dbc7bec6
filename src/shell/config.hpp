// The shell's static configuration: identity, the two windows, the content security
// policy of the embedded page, the update manifest settings. Deployment values (the
// maker's domains, the update manifest URL and key) come from CMake settings.
// No update check is ever started: the manifest settings are carried, never used.
#pragma once

#include "state/product.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::shell::config {

inline constexpr std::string_view product_name = "Korvel POS";
inline constexpr std::string_view version = k_version;
inline constexpr std::string_view identifier = "com.korvel.pos";
inline constexpr std::string_view package_name = "korvel-pos";
inline constexpr std::string_view description = "Korvel POS Desktop — thermal printing + offline cache";

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    int width;
    int height;
    int min_width;  // 0: no minimum
    int min_height;
    bool resizable;
    bool centered;
    bool visible;  // at creation
};

// Both windows open the embedded page at creation; start-up sends "pos" to the hosted POS.
inline constexpr std::string_view start_page = "index.html";
inline constexpr std::array<WindowConfig, 2> windows = {{
    {"pos", "Korvel POS", 1280, 800, 800, 600, true, true, false},
    {"status", "Korvel POS — Status", 420, 560, 0, 0, false, true, false},
}};

// The origins under which the shell serves its own pages: the custom scheme here,
// the https form on the Windows webview.
inline constexpr std::string_view own_origin = "korvel://localhost";
inline constexpr std::string_view own_origin_https = "https://korvel.localhost";
inline constexpr std::string_view own_scheme = "korvel";

inline constexpr std::string_view font_styles_host = "https://fonts.googleapis.com";
inline constexpr std::string_view font_files_host = "https://fonts.gstatic.com";

// Space-separated https sources with every sub-domain, e.g. "https://*.korvel.example".
extern const std::string_view maker_domains;
extern const std::string_view update_manifest_url;
extern const std::string_view update_pubkey;

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// The policy as configured, directive by directive, before the serve-time additions
// (script hash, style nonce, the LAN address of the QR image).
std::vector<Directive> base_policy();

}  // namespace korvel::shell::config
