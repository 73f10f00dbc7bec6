/*
 * Turns rows of packed grey samples into a PNG held in a string, with libpng writing through a
 * callback instead of to a file. encode_png packs an image of one byte per dot into one bit per
 * dot and passes the row pointers to write_grey_png, which does the libpng work.
 */
#include "preview/png.hpp"

#include "preview/render.hpp"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace korvel::preview {
namespace {

// Frees the libpng structs on each way out, including the return taken after a longjmp, and allows
// for info not having been created yet.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

}  // namespace

Result<std::string> write_grey_png(uint32_t width, int bit_depth, std::span<const uint8_t* const> rows,
                                   std::optional<uint32_t> dots_per_inch) {
    std::string out;
    PngWrite writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!writer.png) return fail("PNG writer failed");
    writer.info = png_create_info_struct(writer.png);
    if (!writer.info) return fail("PNG writer failed");
    // libpng reports errors by longjmp; only trivially destructible locals live past this point.
    if (setjmp(png_jmpbuf(writer.png))) return fail("PNG writer failed");
    png_set_write_fn(writer.png, &out, append_bytes, no_flush);
    png_set_IHDR(writer.png, writer.info, width, static_cast<png_uint_32>(rows.size()), bit_depth, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (dots_per_inch) {
        // An inch is 0.0254 m, and adding 0.5 rounds to the nearest whole number: 203 dots per
        // inch gives 7992.1, stored as 7992.
        const auto per_metre = static_cast<png_uint_32>(*dots_per_inch / 0.0254 + 0.5);
        png_set_pHYs(writer.png, writer.info, per_metre, per_metre, PNG_RESOLUTION_METER);
    }
    png_set_rows(writer.png, writer.info, const_cast<png_bytepp>(rows.data()));
    png_write_png(writer.png, writer.info, PNG_TRANSFORM_IDENTITY, nullptr);
    return out;
}

Result<std::string> encode_png(const Image& image) {
    // Rounded up to whole bytes: 570 dots need 72, and the 6 spare bits stay white.
    const uint32_t stride = (image.width + 7) / 8;
    // Packed eight dots a byte, white (1) where nothing is printed.
    std::vector<uint8_t> packed(static_cast<size_t>(stride) * image.height, 0xFF);
    std::vector<const uint8_t*> rows(image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* dots = image.dots.data() + static_cast<size_t>(y) * image.width;
        uint8_t* out = packed.data() + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < image.width; ++x) {
            // Clears the dot's bit, counted from the high end: x = 10 clears 0x20 in byte 1.
            if (dots[x]) out[x / 8] &= static_cast<uint8_t>(~(0x80u >> (x % 8)));
        }
        rows[y] = out;
    }
    return write_grey_png(image.width, 1, rows, k_dots_per_inch);
}

}  // namespace korvel::preview
