#include "http_server/qr_png.hpp"

#include "state/product.hpp"

#include <nlohmann/json.hpp>
#include <png.h>
#include <qrencode.h>

#include <csetjmp>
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

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

std::string pairing_qr_text(std::string_view local_ip) {
    using Json = nlohmann::ordered_json;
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
    auto png = render_qr_png(text);
    if (!png) return png;
    std::lock_guard guard(mutex);
    cached_text = text;
    cached_png = *png;
    return png;
}

Result<std::string> render_qr_png(std::string_view text) {
    std::string input(text);
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M));
    if (!code) return fail("QR encoding failed");
    const int modules = code->width;
    const int side = modules * k_module_pixels;

    std::vector<png_byte> pixels(static_cast<size_t>(side) * side, 255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (!(code->data[y * modules + x] & 1)) continue;
            for (int dy = 0; dy < k_module_pixels; ++dy) {
                auto* row = &pixels[static_cast<size_t>(y * k_module_pixels + dy) * side + x * k_module_pixels];
                std::fill(row, row + k_module_pixels, png_byte{0});
            }
        }
    }

    std::string out;
    PngWrite writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!writer.png) return fail("PNG writer failed");
    writer.info = png_create_info_struct(writer.png);
    if (!writer.info) return fail("PNG writer failed");
    std::vector<png_bytep> rows(side);
    for (int y = 0; y < side; ++y) rows[y] = &pixels[static_cast<size_t>(y) * side];
    // libpng reports errors by longjmp; only trivially destructible locals live past this point.
    if (setjmp(png_jmpbuf(writer.png))) return fail("PNG writer failed");
    png_set_write_fn(writer.png, &out, append_bytes, nullptr);
    png_set_IHDR(writer.png, writer.info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(writer.png, writer.info, rows.data());
    png_write_png(writer.png, writer.info, PNG_TRANSFORM_IDENTITY, nullptr);
    return out;
}

}  // namespace korvel::http_server
