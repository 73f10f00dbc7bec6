// The shop's receipt settings: how amounts are written, characters per line and
// wrapping, its own header and footer lines and its logo. The defaults print every
// receipt as it was before the settings existed. Plain values: a ReceiptSettings is
// copied freely; the logo's raster, made once when the logo is set, is shared.
#pragma once

#include "runtime/expected.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::printer {

enum class Thousands { none, comma, dot, space, apostrophe };
enum class CurrencyPosition { before, after };
enum class Dither { diffusion, threshold };

struct MoneyFormat {
    int decimals = 0;  // 0 to 3
    char decimal_mark = '.';
    Thousands thousands = Thousands::none;
    std::string currency;  // put exactly as given beside the digits
    CurrencyPosition currency_position = CurrencyPosition::before;

    bool operator==(const MoneyFormat&) const = default;
};

// The amount rounded half to even at the format's decimals (the decimal the double
// stands for, as written in the request), "-" first when negative: "-€1,234.50".
std::string format_money(double amount, const MoneyFormat& format);

// A logo as printer dots: `height` rows of `width_bytes` bytes each, the leftmost dot in
// a byte's high bit, 1 for black.
struct LogoRaster {
    uint32_t width_bytes = 0;
    uint32_t height = 0;
    std::string dots;

    bool operator==(const LogoRaster&) const = default;
};

inline constexpr size_t k_max_header_lines = 5;
inline constexpr uint32_t k_min_columns = 24;
inline constexpr uint32_t k_max_columns = 64;
inline constexpr uint32_t k_min_logo_width = 8;
inline constexpr uint32_t k_max_logo_width = 2048;

struct ReceiptSettings {
    MoneyFormat money;
    std::optional<uint32_t> columns;         // characters per line; absent: by paper width (32 or 48)
    bool wrap = false;                       // break long lines at spaces
    std::vector<std::string> header;         // centred under the shop name, at most 5
    std::vector<std::string> footer;         // centred after the closing lines, at most 5
    std::optional<uint32_t> logo_width;      // dots; absent: by paper width
    Dither logo_dither = Dither::diffusion;  // how the logo was turned into dots
    std::shared_ptr<const LogoRaster> logo;  // none: no logo

    bool same_as(const ReceiptSettings& other) const;
};

// The settings every receipt had before they existed.
const ReceiptSettings& default_receipt_settings();

// The printer's dot width for a logo: 384 below 59 mm, 576 from there on.
uint32_t logo_dots(uint32_t paper_width_mm);

// Names as the command line, the bridge and the stored settings spell them.
std::string_view thousands_name(Thousands value);
std::string_view currency_position_name(CurrencyPosition value);
std::string_view dither_name(Dither value);

// A change of the settings, each member absent when it keeps its value. Built from the
// option texts of `korvel-pos set-receipt` and of the bridge, both through set_option.
struct ReceiptSettingsChange {
    std::optional<int> decimals;
    std::optional<char> decimal_mark;
    std::optional<Thousands> thousands;
    std::optional<std::string> currency;
    std::optional<CurrencyPosition> currency_position;
    std::optional<std::optional<uint32_t>> columns;
    std::optional<bool> wrap;
    std::optional<std::vector<std::string>> header;
    std::optional<std::vector<std::string>> footer;
    std::optional<std::optional<uint32_t>> logo_width;
    std::optional<Dither> logo_dither;
    bool remove_logo = false;
    std::optional<std::string> logo_file;  // the image file's bytes

    bool empty() const;
    // The logo must be made again from its image.
    bool changes_logo() const { return remove_logo || logo_file || logo_width || logo_dither; }
};

// Applies one option by its command-line name without the dashes ("decimals",
// "decimal-mark", "thousands", "currency", "currency-position", "columns", "wrap",
// "header", "footer", "logo-width", "logo-dither"); header and footer add one line each
// ("" clears them). The refusal says what the value must be.
[[nodiscard]] Status set_option(ReceiptSettingsChange& change, std::string_view name, std::string_view value);

// The settings with the change's values (the logo is the caller's: it needs the image).
// Refused when the thousands separator would be the decimal mark.
[[nodiscard]] Result<ReceiptSettings> apply(ReceiptSettings settings, const ReceiptSettingsChange& change);

// The text with each control character replaced by a space (user texts are stored so).
std::string plain_text(std::string_view text);

}  // namespace korvel::printer
