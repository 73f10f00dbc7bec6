/*
 * Writes the pairing data as compact JSON and draws a text as a QR code in a grey PNG.
 * cached_qr_png() puts a one-entry cache in front of render_qr_png(), which keeps no state between
 * calls.
 */
#include "http_server/qr_png.hpp"

#include "preview/png.hpp"
#include "state/product.hpp"

#include <nlohmann/json.hpp>
#include <qrencode.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::http_server {
namespace {

constexpr int k_module_pixels = 4;

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string pairing_qr_text(std::string_view local_ip) {
    using Json = nlohmann::ordered_json;
    // ordered_json keeps the members as written here; the replace handler turns invalid UTF-8 into
    // U+FFFD where dump() would otherwise throw.
    return Json{{"ip", local_ip}, {"port", k_print_server_port}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pairing_qr_text(std::string_view local_ip, std::string_view device_key) {
    using Json = nlohmann::ordered_json;
    return Json{{"ip", local_ip}, {"port", k_print_server_port}, {"key", device_key}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> cached_qr_png(std::string_view text) {
    static std::mutex mutex;
    static std::string cached_text;  // guarded by mutex
    static std::string cached_png;   // guarded by mutex; empty: nothing cached
    {
        std::lock_guard guard(mutex);
        if (!cached_png.empty() && cached_text == text) return cached_png;
    }
    // Drawn outside the lock, so hits are not held up; threads that miss together each draw, and
    // the last to finish stays cached. A failure leaves the earlier entry in place.
    auto png = render_qr_png(text);
    if (!png) return png;
    std::lock_guard guard(mutex);
    cached_text = text;
    cached_png = *png;
    return png;
}

Result<std::string> render_qr_png(std::string_view text) {
    std::string input(text);
    // Version 0 lets libqrencode choose the smallest symbol that fits.
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M));
    if (!code) return fail("QR encoding failed");
    const int modules = code->width;
    const int side = modules * k_module_pixels;

    std::vector<uint8_t> pixels(static_cast<size_t>(side) * side, 255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Bit 0 marks a dark module; the other bits describe its role.
            if (!(code->data[y * modules + x] & 1)) continue;
            for (int dy = 0; dy < k_module_pixels; ++dy) {
                // With 21 modules side is 84, so module x=2, y=1 starts at 4 * 84 + 8 = 344.
                auto* row = &pixels[static_cast<size_t>(y * k_module_pixels + dy) * side + x * k_module_pixels];
                std::fill(row, row + k_module_pixels, uint8_t{0});
            }
        }
    }

    // The row pointers refer into pixels, which must stay unresized until the PNG is written.
    std::vector<const uint8_t*> rows(side);
    for (int y = 0; y < side; ++y) rows[y] = &pixels[static_cast<size_t>(y) * side];
    return preview::write_grey_png(static_cast<uint32_t>(side), 8, rows);
}

}  // namespace korvel::http_server
