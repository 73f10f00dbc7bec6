/*
 * Turns option texts into receipt settings and writes amounts in the format those settings
 * describe. set_option() parses one option at a time into a ReceiptSettingsChange, whose members
 * stay absent until their option is given; apply() then lays that change over a copy of the
 * settings and checks the combination. The name functions work both ways: they spell a value, and
 * parse_name() finds a value by comparing a text with those spellings. A refusal comes back as an
 * error text and leaves the caller's change or settings as they were.
 */
#include "printer/receipt_settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace korvel::printer {
namespace {

// The whole text must be digits: from_chars stops before the "x" of "12x", so the end check
// refuses it, and a sign, a space or a number too large for 32 bits fails as well. `out` is
// written only on success.
bool parse_whole(std::string_view text, uint32_t low, uint32_t high, uint32_t& out) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// "auto" (absent) or a whole number in the range.
bool parse_auto_or_whole(std::string_view text, uint32_t low, uint32_t high,
                         std::optional<std::optional<uint32_t>>& out) {
    uint32_t number = 0;
    if (text == "auto") {
        // Sets the outer optional and leaves the inner one empty: "change it to automatic", which
        // differs from an absent outer optional, "leave it as it is".
        out = std::optional<uint32_t>();
    } else if (parse_whole(text, low, high, number)) {
        out = number;
    } else {
        return false;
    }
    return true;
}

// Adds one unit in the last place of a string of decimal digits.
void increment(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    // Reached only when every digit was a 9, so "999" becomes "1000", one digit longer.
    digits.insert(digits.begin(), '1');
}

std::string_view separator_of(Thousands thousands) {
    switch (thousands) {
        case Thousands::comma: return ",";
        case Thousands::dot: return ".";
        case Thousands::space: return " ";
        case Thousands::apostrophe: return "'";
        case Thousands::none: break;
    }
    return "";
}

template <class E, size_t N>
bool parse_name(std::string_view text, const std::array<E, N>& values, std::string_view (*name)(E), E& out) {
    // The match is exact, case included. A value left out of `values` cannot be chosen, so a new
    // enumerator must be added to the caller's array too.
    for (auto value : values) {
        if (name(value) == text) {
            out = value;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string format_money(double amount, const MoneyFormat& format) {
    // -0.4 is a negative amount and keeps its sign; -0.0 is not negative.
    const bool negative = amount < 0;
    std::string out = negative ? "-" : "";
    if (format.currency_position == CurrencyPosition::before) out += format.currency;
    if (!std::isfinite(amount)) {
        out += std::isnan(amount) ? "nan" : "inf";
    } else {
        // The shortest text that reads back as the same double is the amount as the web
        // POS wrote it; that decimal is rounded, so 1.005 at two decimals is a tie.
        char buffer[400];
        // Fixed notation has no exponent, which the digit handling below relies on. The largest
        // double needs 309 digits and the smallest ones some 330 characters, so the buffer holds
        // any finite amount.
        auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(amount), std::chars_format::fixed);
        std::string_view text(buffer, written.ptr);
        auto point = text.find('.');
        std::string whole(text.substr(0, point));
        std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
        const auto decimals = static_cast<size_t>(std::clamp(format.decimals, 0, 3));
        // `kept` holds the whole digits and exactly `decimals` fraction digits without a mark:
        // 12.5 at three decimals becomes "125", then "12500".
        std::string kept = whole + std::string(fraction.substr(0, std::min(decimals, fraction.size())));
        kept.append(decimals - (kept.size() - whole.size()), '0');
        if (fraction.size() > decimals) {
            char next = fraction[decimals];
            // Any digit other than 0 after the 5 puts the amount above the tie. A true tie goes to
            // the even digit: at two decimals 2.345 stays 2.34, while 1.015 becomes 1.02.
            bool beyond = fraction.find_first_not_of('0', decimals + 1) != std::string_view::npos;
            bool odd = (kept.back() - '0') % 2 != 0;
            if (next > '5' || (next == '5' && (beyond || odd))) increment(kept);
        }
        // Split from the end, because rounding may have added a digit in front: 9.99 at one
        // decimal gives "99", then "100", which reads as 10.0.
        std::string digits = kept.substr(0, kept.size() - decimals);
        auto separator = separator_of(format.thousands);
        for (size_t i = 0; i < digits.size(); ++i) {
            // A separator goes where a multiple of three digits remains: "1234567" gets one before
            // the 2 and one before the 5. The test for i > 0 keeps "123" from starting with one.
            if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
            out += digits[i];
        }
        if (decimals > 0) {
            out += format.decimal_mark;
            out += kept.substr(kept.size() - decimals);
        }
    }
    if (format.currency_position == CurrencyPosition::after) out += format.currency;
    return out;
}

bool ReceiptSettings::same_as(const ReceiptSettings& other) const {
    // Compares the rasters themselves, since == on two shared_ptrs compares addresses and would
    // call two equal logos different.
    bool same_logo = (!logo && !other.logo) || (logo && other.logo && *logo == *other.logo);
    return money == other.money && columns == other.columns && wrap == other.wrap && header == other.header &&
           footer == other.footer && logo_width == other.logo_width && logo_dither == other.logo_dither && same_logo;
}

const ReceiptSettings& default_receipt_settings() {
    static const ReceiptSettings settings;
    return settings;
}

uint32_t logo_dots(uint32_t paper_width_mm) { return paper_width_mm < 59 ? 384 : 576; }

std::string_view thousands_name(Thousands value) {
    switch (value) {
        case Thousands::comma: return "comma";
        case Thousands::dot: return "dot";
        case Thousands::space: return "space";
        case Thousands::apostrophe: return "apostrophe";
        case Thousands::none: break;
    }
    return "none";
}

std::string_view currency_position_name(CurrencyPosition value) {
    return value == CurrencyPosition::after ? "after" : "before";
}

std::string_view dither_name(Dither value) { return value == Dither::threshold ? "threshold" : "diffusion"; }

bool ReceiptSettingsChange::empty() const {
    // Asks whether each member is present, not what it holds: wrap "off", decimals 0 and columns
    // "auto" all count as changes.
    return !decimals && !decimal_mark && !thousands && !currency && !currency_position && !columns && !wrap &&
           !header && !footer && !changes_logo();
}

std::string plain_text(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
        // UTF-8 letter outside ASCII would turn into spaces.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    return out;
}

Status set_option(ReceiptSettingsChange& change, std::string_view name, std::string_view value) {
    auto refuse = [&](std::string_view what) {
        return fail(std::string(name) + " must be " + std::string(what) + ", not '" + std::string(value) + "'");
    };
    uint32_t number = 0;
    if (name == "decimals") {
        if (!parse_whole(value, 0, 3, number)) return refuse("0, 1, 2 or 3");
        change.decimals = static_cast<int>(number);
    } else if (name == "decimal-mark") {
        if (value != "." && value != ",") return refuse(". or ,");
        // Whether the mark clashes with the thousands separator is left to apply(), as the options
        // may come in any order and the other half may be in the stored settings.
        change.decimal_mark = value.front();
    } else if (name == "thousands") {
        Thousands parsed{};
        constexpr std::array all{Thousands::none, Thousands::comma, Thousands::dot, Thousands::space,
                                 Thousands::apostrophe};
        if (!parse_name(value, all, thousands_name, parsed)) return refuse("none, comma, dot, space or apostrophe");
        change.thousands = parsed;
    } else if (name == "currency") {
        change.currency = plain_text(value);
    } else if (name == "currency-position") {
        CurrencyPosition parsed{};
        constexpr std::array all{CurrencyPosition::before, CurrencyPosition::after};
        if (!parse_name(value, all, currency_position_name, parsed)) return refuse("before or after");
        change.currency_position = parsed;
    } else if (name == "columns") {
        // The refusal spells the limits out, so it has to follow k_min_columns and k_max_columns
        // when they change; the same holds for the logo width below.
        if (!parse_auto_or_whole(value, k_min_columns, k_max_columns, change.columns))
            return refuse("auto or 24 to 64");
    } else if (name == "wrap") {
        if (value != "on" && value != "off") return refuse("on or off");
        change.wrap = value == "on";
    } else if (name == "header" || name == "footer") {
        auto& lines = name == "header" ? change.header : change.footer;
        // The first line starts a new list, which later replaces the stored one as a whole;
        // further lines are appended in the order given.
        if (!lines) lines.emplace();
        if (lines->size() == k_max_header_lines) {
            return fail(std::string(name) + " takes at most " + std::to_string(k_max_header_lines) + " lines");
        }
        lines->push_back(plain_text(value));
    } else if (name == "logo-width") {
        if (!parse_auto_or_whole(value, k_min_logo_width, k_max_logo_width, change.logo_width)) {
            return refuse("auto or 8 to 2048");
        }
    } else if (name == "logo-dither") {
        Dither parsed{};
        constexpr std::array all{Dither::diffusion, Dither::threshold};
        if (!parse_name(value, all, dither_name, parsed)) return refuse("diffusion or threshold");
        change.logo_dither = parsed;
    } else {
        return fail("unknown receipt setting '" + std::string(name) + "'");
    }
    return {};
}

// `settings` is the function's own copy, so a refusal at the end discards the half-applied values
// with it.
Result<ReceiptSettings> apply(ReceiptSettings settings, const ReceiptSettingsChange& change) {
    auto& money = settings.money;
    if (change.decimals) money.decimals = *change.decimals;
    if (change.decimal_mark) money.decimal_mark = *change.decimal_mark;
    if (change.thousands) money.thousands = *change.thousands;
    if (change.currency) money.currency = *change.currency;
    if (change.currency_position) money.currency_position = *change.currency_position;
    if (change.columns) settings.columns = *change.columns;
    if (change.wrap) settings.wrap = *change.wrap;
    // A lone empty line clears; among others it is a blank line.
    auto lines = [](const std::vector<std::string>& given) {
        // {""} becomes an empty list, while {"", "Open daily"} keeps both lines.
        return given.size() == 1 && given.front().empty() ? std::vector<std::string>() : given;
    };
    if (change.header) settings.header = lines(*change.header);
    if (change.footer) settings.footer = lines(*change.footer);
    if (change.logo_width) settings.logo_width = *change.logo_width;
    if (change.logo_dither) settings.logo_dither = *change.logo_dither;
    // Checked on the merged result: a decimal mark of "," is refused if the stored separator is a
    // comma, but passes when the same change sets thousands to "dot". With no separator the empty
    // text never equals the mark.
    if (separator_of(money.thousands) == std::string_view(&money.decimal_mark, 1)) {
        return fail("the thousands separator cannot be the decimal mark");
    }
    return settings;
}

}  // namespace korvel::printer
