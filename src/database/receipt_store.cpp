/*
 * Receipt settings are turned into text rows of table settings and back. Loading starts from the
 * defaults and lays each stored value over them, so a bad row costs formatting rather than
 * stopping the caller. Saving builds the full list of key and value pairs first, then writes it in
 * one transaction under the database lock. The helpers come in pairs that must stay in step:
 * join_lines with split_lines, and logo_value with parse_logo.
 */
#include "database/receipt_store.hpp"

#include "platform/base64.hpp"
#include "database/log_target.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <utility>
#include <vector>

namespace korvel::db {
namespace {

using printer::ReceiptSettings;

constexpr std::string_view k_decimals = "receipt.decimals";
constexpr std::string_view k_decimal_mark = "receipt.decimal_mark";
constexpr std::string_view k_thousands = "receipt.thousands";
constexpr std::string_view k_currency = "receipt.currency";
constexpr std::string_view k_currency_position = "receipt.currency_position";
constexpr std::string_view k_columns = "receipt.columns";
constexpr std::string_view k_wrap = "receipt.wrap";
constexpr std::string_view k_header = "receipt.header";
constexpr std::string_view k_footer = "receipt.footer";
constexpr std::string_view k_logo_width = "receipt.logo_width";
constexpr std::string_view k_logo_dither = "receipt.logo_dither";
// "<bytes per row> <rows> <Base64 of the dots>", empty without a logo.
constexpr std::string_view k_logo = "receipt.logo";
// Base64 of the image file, empty without a logo.
constexpr std::string_view k_logo_image = "receipt.logo_image";

// Lines are stored without control characters, so LF can join them.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    // The separator goes before each line but the first, so "A" and "B" become "A\nB". No lines
    // and one empty line both give an empty text, which split_lines reads back as no lines.
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    // The cap holds for the footer too, and lines beyond it are dropped. A trailing LF counts as a
    // separator: "A\n" gives "A" and an empty line.
    while (lines.size() < printer::k_max_header_lines) {
        auto end = text.find('\n');
        lines.push_back(printer::plain_text(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string logo_value(const ReceiptSettings& settings) {
    // The empty text still gets written, so it replaces the row of an earlier logo.
    if (!settings.logo) return "";
    return std::to_string(settings.logo->width_bytes) + " " + std::to_string(settings.logo->height) + " " +
           platform::base64_encode(settings.logo->dots);
}

std::shared_ptr<const printer::LogoRaster> parse_logo(std::string_view text) {
    printer::LogoRaster logo;
    auto first = text.find(' ');
    // A missing first space is carried over as npos, so the one check below covers both
    // separators.
    auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) return nullptr;
    auto number = [](std::string_view part, uint32_t& out) {
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        // from_chars stops at the first character that is not a digit, so the end must be compared
        // as well: "48x" parses as 48 but is refused here.
        return ec == std::errc() && end == part.data() + part.size() && !part.empty();
    };
    if (!number(text.substr(0, first), logo.width_bytes) ||
        !number(text.substr(first + 1, second - first - 1), logo.height)) {
        return nullptr;
    }
    auto dots = platform::base64_decode(text.substr(second + 1));
    // The size must match exactly: "48 100 ..." needs 4800 decoded bytes. Widening to size_t
    // before multiplying keeps the product from wrapping at 32 bits where size_t is 64 bits wide.
    if (!dots || logo.width_bytes == 0 || logo.width_bytes > 0xFFFF ||
        dots->size() != size_t{logo.width_bytes} * logo.height) {
        return nullptr;
    }
    logo.dots = std::move(*dots);
    return std::make_shared<const printer::LogoRaster>(std::move(logo));
}

}  // namespace

ReceiptSettings load_receipt_settings(Connection& connection) {
    // Each stored value goes through the same checks as the option that sets it.
    printer::ReceiptSettingsChange change;
    auto take = [&](std::string_view key, std::string_view option) {
        // value_or folds a database error into "not stored", so both leave the change without this
        // key.
        auto value = load_setting(connection, key).value_or(std::nullopt);
        if (value) (void)printer::set_option(change, option, *value);
    };
    take(k_decimals, "decimals");
    take(k_decimal_mark, "decimal-mark");
    take(k_thousands, "thousands");
    take(k_currency, "currency");
    take(k_currency_position, "currency-position");
    take(k_columns, "columns");
    take(k_wrap, "wrap");
    take(k_logo_width, "logo-width");
    take(k_logo_dither, "logo-dither");
    // The collected values are applied together; if apply refuses them, every one of these
    // settings falls back to its default, while header, footer and logo are still read below.
    auto settings = printer::apply(ReceiptSettings{}, change).value_or(ReceiptSettings{});
    // A stored empty text sets an empty list, whereas a missing row keeps the default one.
    if (auto header = load_setting(connection, k_header).value_or(std::nullopt)) settings.header = split_lines(*header);
    if (auto footer = load_setting(connection, k_footer).value_or(std::nullopt)) settings.footer = split_lines(*footer);
    if (auto logo = load_setting(connection, k_logo).value_or(std::nullopt)) settings.logo = parse_logo(*logo);
    return settings;
}

std::optional<std::string> load_logo_image(Connection& connection) {
    auto value = load_setting(connection, k_logo_image).value_or(std::nullopt);
    // An empty row is how a removed image is stored, so it counts as no image.
    if (!value || value->empty()) return std::nullopt;
    return platform::base64_decode(*value);
}

Status save_receipt_settings(DbHandle db, ReceiptSettings settings, std::optional<std::string> image) {
    const auto& money = settings.money;
    // An absent number is written as the word "auto", so it goes back through the option parser on
    // load like any other value.
    auto optional_number = [](std::optional<uint32_t> value) {
        return value ? std::to_string(*value) : std::string("auto");
    };
    std::vector<std::pair<std::string_view, std::string>> values = {
        {k_decimals, std::to_string(money.decimals)},
        {k_decimal_mark, std::string(1, money.decimal_mark)},
        {k_thousands, std::string(printer::thousands_name(money.thousands))},
        {k_currency, money.currency},
        {k_currency_position, std::string(printer::currency_position_name(money.currency_position))},
        {k_columns, optional_number(settings.columns)},
        {k_wrap, settings.wrap ? "on" : "off"},
        {k_header, join_lines(settings.header)},
        {k_footer, join_lines(settings.footer)},
        {k_logo_width, optional_number(settings.logo_width)},
        {k_logo_dither, std::string(printer::dither_name(settings.logo_dither))},
        {k_logo, logo_value(settings)},
    };
    // Without an image no pair is added and the stored row stays as it is; an empty image encodes
    // to an empty text, which load_logo_image reports as nothing.
    if (image) values.emplace_back(k_logo_image, platform::base64_encode(*image));
    auto saved = db->with_connection([&](Connection& connection) -> Status {
        // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here
        // and not halfway through the rows.
        if (auto ok = connection.exec("BEGIN IMMEDIATE;"); !ok) return ok;
        Status done;
        for (const auto& [key, value] : values) {
            done = upsert_setting(connection, key, value);
            if (!done) break;
        }
        if (done) done = connection.exec("COMMIT;");
        // This also covers a failed COMMIT, which can leave the transaction open on the shared
        // connection. The rollback's own result is dropped so that the first error is the one
        // reported.
        if (!done) (void)connection.exec("ROLLBACK;");
        return done;
    });
    // There are two layers of failure: the outer one when the connection was not reached, the
    // inner one from the statements.
    Status outcome = saved ? *saved : Status(fail(saved.error()));
    if (!outcome) log::error(k_log, "Failed to save receipt settings: {}", outcome.error());
    return outcome;
}

}  // namespace korvel::db
