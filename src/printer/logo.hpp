// The shop's logo: an image file (PNG or JPEG) turned once into printer dots, and the
// GS v 0 raster commands that print those dots. Pure functions, safe on any thread;
// the conversion can take a while for a large photo (run it on the blocking pool).
#pragma once

#include "printer/receipt_settings.hpp"
#include "runtime/expected.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::printer {

// 8-bit grey pixels, row by row, transparent parts already made white.
struct GreyImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// Larger images are refused rather than decoded: their pixels alone would take
// hundreds of megabytes.
inline constexpr uint64_t k_max_logo_pixels = 40'000'000;

// Decodes a PNG or JPEG file's bytes; refusals read "the file is not a PNG or JPEG
// image" or "the image is too large (W × H pixels)".
[[nodiscard]] Result<GreyImage> decode_image(std::string_view file);

// Scaled down (never up) to at most max_width dots keeping its aspect, then turned
// into dots: error diffusion (Floyd-Steinberg) or a plain threshold at half grey.
LogoRaster make_raster(const GreyImage& image, uint32_t max_width, Dither dither);

// decode_image then make_raster.
[[nodiscard]] Result<LogoRaster> make_logo(std::string_view file, uint32_t max_width, Dither dither);

// Rows of one GS v 0 command at most, so that printers with small buffers keep up.
inline constexpr uint32_t k_logo_band_rows = 128;

// The raster as GS v 0 (m = 0) commands of at most 128 rows each.
void append_raster(const LogoRaster& logo, std::string& out);

}  // namespace korvel::printer
