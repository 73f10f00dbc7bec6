/*
 * Turns the bytes of a logo file into the raster commands a receipt carries. make_logo() chains
 * the two costly steps: decode_image() flattens the picture to grey over white, and make_raster()
 * shrinks it to the paper and packs it into one bit per dot, set for black. append_raster() is the
 * cheap step that wraps finished dots in commands, so one LogoRaster can serve many receipts. The
 * functions share no state; the grey image or raster is handed from one to the next.
 */
#include "printer/logo.hpp"

#include <algorithm>
#include <memory>
#include <vector>

// stb_image is built here alone, for the two formats a shop's logo comes in.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace korvel::printer {
namespace {

// Lets a unique_ptr hand the buffer back to stb_image, which allocated it, on whichever path
// decode_image() returns.
struct StbFree {
    void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// Box filter: each output pixel is the mean of the source pixels it covers.
GreyImage scale_down(const GreyImage& image, uint32_t width) {
    // An image that already fits is returned as it is, and the zero check keeps the divisions
    // below away from a width of 0.
    if (image.width <= width || image.width == 0) return image;
    // Rounded to nearest, in 64 bits so that the product cannot overflow: 1000 × 500 scaled to 384
    // wide gives (192000 + 500) / 1000 = 192 rows. A very flat image would round to 0 rows, hence
    // the minimum of 1.
    const uint64_t height64 = (uint64_t{image.height} * width + image.width / 2) / image.width;
    GreyImage out{width, static_cast<uint32_t>(std::max<uint64_t>(height64, 1)), {}};
    out.pixels.resize(size_t{out.width} * out.height);
    for (uint32_t y = 0; y < out.height; ++y) {
        uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * image.height / out.height);
        uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * image.height / out.height));
        for (uint32_t x = 0; x < out.width; ++x) {
            // The source columns [x0, x1) of this output pixel. From 1000 to 384 columns, pixel 0
            // covers 0 to 1 and pixel 1 covers 2 to 4, so neighbours meet without gap or overlap.
            // The x0 + 1 keeps the box from being empty, and so the count below from being 0.
            uint32_t x0 = static_cast<uint32_t>(uint64_t{x} * image.width / out.width);
            uint32_t x1 = std::max(x0 + 1, static_cast<uint32_t>(uint64_t{x + 1} * image.width / out.width));
            uint64_t sum = 0;
            for (uint32_t sy = y0; sy < y1; ++sy) {
                const uint8_t* row = &image.pixels[size_t{sy} * image.width];
                for (uint32_t sx = x0; sx < x1; ++sx) sum += row[sx];
            }
            uint64_t count = uint64_t{y1 - y0} * (x1 - x0);
            out.pixels[size_t{y} * out.width + x] = static_cast<uint8_t>((sum + count / 2) / count);
        }
    }
    return out;
}

}  // namespace

Result<GreyImage> decode_image(std::string_view file) {
    auto data = reinterpret_cast<const stbi_uc*>(file.data());
    int length = file.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(file.size());
    int width = 0, height = 0, channels = 0;
    // Reads only the header, so the size limit below is applied before any memory is taken for
    // pixels.
    if (!stbi_info_from_memory(data, length, &width, &height, &channels)) {
        return fail("the file is not a PNG or JPEG image");
    }
    // Multiplied in 64 bits, as the two sides together can exceed 32. Exactly 40,000,000 pixels,
    // such as 8000 × 5000, still pass.
    if (uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height) > k_max_logo_pixels) {
        return fail("the image is too large (" + std::to_string(width) + " × " + std::to_string(height) +
                    " pixels; at most 40 megapixels)");
    }
    // Grey and alpha: stb_image weighs the colours to grey itself.
    std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 2));
    if (!pixels) return fail(std::string("the image cannot be read: ") + stbi_failure_reason());
    GreyImage image{static_cast<uint32_t>(width), static_cast<uint32_t>(height), {}};
    image.pixels.resize(size_t{image.width} * image.height);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        // The 2 asked for above makes every pixel two bytes, grey then alpha, whatever channels
        // the file has. Black at alpha 128 becomes (0 + 255 * 127 + 127) / 255 = 127, just dark
        // enough to print under the threshold.
        unsigned grey = pixels.get()[2 * i];
        unsigned alpha = pixels.get()[2 * i + 1];
        // Over white paper: what is transparent prints nothing.
        image.pixels[i] = static_cast<uint8_t>((grey * alpha + 255 * (255 - alpha) + 127) / 255);
    }
    return image;
}

LogoRaster make_raster(const GreyImage& source, uint32_t max_width, Dither dither) {
    GreyImage image = scale_down(source, std::max<uint32_t>(max_width, 1));
    LogoRaster raster;
    // Rows are padded to whole bytes: 100 dots take 13 bytes, and the 4 spare bits stay 0, which
    // is white.
    raster.width_bytes = (image.width + 7) / 8;
    raster.height = image.height;
    raster.dots.assign(size_t{raster.width_bytes} * raster.height, '\0');
    auto set_black = [&](uint32_t x, uint32_t y) {
        // The leftmost dot is the highest bit: x = 10 lands in byte 1 of its row as 0x80 >> 2 =
        // 0x20.
        raster.dots[size_t{y} * raster.width_bytes + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    };
    if (dither == Dither::threshold) {
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                if (image.pixels[size_t{y} * image.width + x] < 128) set_black(x, y);
            }
        }
        return raster;
    }
    // Floyd-Steinberg: each pixel's error goes 7/16 right, 3/16 below left, 5/16 below,
    // 1/16 below right. Two rows of errors in sixteenths keep it in integers.
    std::vector<int> current(size_t{image.width} + 2, 0), next(size_t{image.width} + 2, 0);
    for (uint32_t y = 0; y < image.height; ++y) {
        std::fill(next.begin(), next.end(), 0);
        for (uint32_t x = 0; x < image.width; ++x) {
            // Slot x + 1 belongs to pixel x, so the spare slot at each end takes the error that
            // falls off the edges without a bounds check. Two pixels of 100 side by side: the
            // first prints black and passes on 700 / 16 = 43, so the second counts as 143 and
            // stays white.
            int value = image.pixels[size_t{y} * image.width + x] + current[x + 1] / 16;
            int printed = value < 128 ? 0 : 255;
            if (printed == 0) set_black(x, y);
            int error = value - printed;
            current[x + 2] += error * 7;
            next[x] += error * 3;
            next[x + 1] += error * 5;
            next[x + 2] += error;
        }
        // The errors gathered for the row below become the current ones; the old row is reused and
        // cleared at the top of the loop.
        std::swap(current, next);
    }
    return raster;
}

Result<LogoRaster> make_logo(std::string_view file, uint32_t max_width, Dither dither) {
    auto image = decode_image(file);
    if (!image) return fail(image.error());
    return make_raster(*image, max_width, dither);
}

void append_raster(const LogoRaster& logo, std::string& out) {
    const size_t row_bytes = logo.width_bytes;
    // A logo 300 rows high goes out as bands of 128, 128 and 44 rows. With 48 bytes a row, the
    // second band starts at byte 6144 of the dots.
    for (uint32_t first = 0; first < logo.height; first += k_logo_band_rows) {
        uint32_t rows = std::min(k_logo_band_rows, logo.height - first);
        // Width in bytes and height in rows follow as 16-bit numbers, low byte first: 48 bytes by
        // 44 rows is 30 00 2C 00 in hex.
        const char header[] = {0x1D,
                               'v',
                               '0',
                               0,
                               static_cast<char>(logo.width_bytes & 0xFF),
                               static_cast<char>(logo.width_bytes >> 8),
                               static_cast<char>(rows & 0xFF),
                               static_cast<char>(rows >> 8)};
        out.append(header, sizeof header);
        out.append(logo.dots, first * row_bytes, rows * row_bytes);
    }
}

}  // namespace korvel::printer
