// The preview's renderer fed with any byte stream, as `korvel-pos preview --bytes` takes
// one from anywhere. The first byte chooses the paper (58 or 80 mm), UTF-8 or a table, and
// a low bound on the picture's height. Beyond not crashing: the picture is the paper's width,
// never taller than the bound, holds only 0 and 1, the notes stay bounded, and the same bytes
// draw the same picture.
#include "preview/render.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace korvel;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_preview: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto options = preview::printer_options(data[0] & 1 ? 80 : 58, {});
    options.utf8 = data[0] & 2;
    if (data[0] & 4) options.max_rows = 600;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto r = preview::render(bytes, options);
    const auto& image = r.image;
    if (image.width != options.width_dots) fault("the picture is not the paper's width");
    if (image.height == 0 || image.height > options.max_rows) fault("the picture's height is out of its bound");
    if (image.dots.size() != static_cast<size_t>(image.width) * image.height) fault("the dots do not fill the picture");
    for (auto d : image.dots) {
        if (d > 1) fault("a dot that is neither printed nor blank");
    }
    if (r.notes.size() > 51) fault("the notes are not bounded");
    if (r.wrapped_lines < 0) fault("a negative count of wrapped lines");
    if (preview::render(bytes, options).image.dots != image.dots) fault("the same bytes drew another picture");
    return 0;
}
