/*
 * Names the printer's code pages and encodes UTF-8 text into one of them. Lookups by name go
 * through one constant table, whose entries carry the printer's number and the system's
 * identifiers for a page. CodePageEncoder repairs and composes the text, then takes each character
 * through a series of fallbacks: the page's own byte, an ASCII spelling, the decomposed letters
 * and at last a question mark. Control characters become spaces on the way, so text cannot carry
 * printer commands.
 */
#include "printer/code_page.hpp"

#include "runtime/text.hpp"

#include <algorithm>
#include <array>

namespace korvel::printer {
namespace {

// ESC t numbers as in Epson's character code tables (n = 0..53); the system names are
// glibc's; the Windows identifiers are Microsoft's.
constexpr std::array k_code_pages = {
    CodePage{"CP437", 0, "CP437", 437},
    CodePage{"CP737", 14, "CP737", 737},
    CodePage{"CP775", 33, "CP775", 775},
    CodePage{"CP850", 2, "CP850", 850},
    CodePage{"CP852", 18, "CP852", 852},
    CodePage{"CP855", 34, "CP855", 855},
    CodePage{"CP857", 13, "CP857", 857},
    CodePage{"CP858", 19, "IBM858", 858},
    CodePage{"CP860", 3, "IBM860", 860},
    CodePage{"CP861", 35, "CP861", 861},
    CodePage{"CP863", 4, "IBM863", 863},
    CodePage{"CP865", 5, "IBM865", 865},
    CodePage{"CP866", 17, "CP866", 866},
    CodePage{"CP1250", 45, "CP1250", 1250},
    CodePage{"CP1251", 46, "CP1251", 1251},
    CodePage{"CP1252", 16, "CP1252", 1252},
    CodePage{"CP1253", 47, "CP1253", 1253},
    CodePage{"CP1254", 48, "CP1254", 1254},
    CodePage{"CP1257", 51, "CP1257", 1257},
    CodePage{"ISO-8859-2", 39, "ISO-8859-2", 28592},
    CodePage{"ISO-8859-7", 15, "ISO-8859-7", 28597},
    CodePage{"ISO-8859-15", 40, "ISO-8859-15", 28605},
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // Folds ASCII letters alone, so the result does not depend on the locale: "cp437" matches
    // "CP437".
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return std::ranges::equal(a, b, [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

// C0 controls, DEL and the C1 controls: none may reach the printer, none has a glyph.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_plain_ascii(char32_t c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

std::span<const CodePage> code_pages() { return k_code_pages; }

// The pointer leads into the constant table and stays valid for the whole run, so callers may keep
// it.
const CodePage* find_code_page(std::string_view name) {
    for (const auto& page : k_code_pages) {
        if (same_ignoring_case(page.name, name)) return &page;
    }
    return nullptr;
}

std::vector<std::string> encoding_names() {
    std::vector<std::string> names{std::string(k_utf8)};
    for (const auto& page : k_code_pages) names.emplace_back(page.name);
    return names;
}

// Gives back the table's spelling whatever the case of the input: "cp1252" returns "CP1252". UTF-8
// is tested apart because it has no row in the table.
Result<std::string> canonical_encoding(std::string_view name) {
    if (same_ignoring_case(k_utf8, name)) return std::string(k_utf8);
    if (const auto* page = find_code_page(name)) return std::string(page->name);
    std::string list;
    for (const auto& known : encoding_names()) list += (list.empty() ? "" : ", ") + known;
    // The rejected name may be malformed UTF-8, so it is repaired before it goes into the message.
    return fail("Unknown encoding '" + text::utf8_or_replacement(name) + "': use one of " + list);
}

TextEncoding text_encoding(std::string_view encoding, std::optional<uint8_t> number) {
    const auto* page = find_code_page(encoding);
    // A name outside the table, UTF-8 included, gives an encoding without a page.
    if (!page) return {};
    // A given number wins over the table's, even 0, since value_or replaces an absent value and
    // not a zero. CP858 without one gets 19.
    return {page, number.value_or(page->number)};
}

// Consulted after the page itself has failed to supply the character. The spellings are pure
// ASCII, so they can be appended without another conversion. Letters such as Ł, Ø and Đ need their
// entries because Unicode gives them no decomposition to fall back on.
std::optional<std::string_view> plain_form(char32_t c) {
    switch (c) {
        case U'€': return "EUR";
        case U'ß': return "ss";
        case U'ẞ': return "SS";
        case U'Æ': return "AE";
        case U'æ': return "ae";
        case U'Œ': return "OE";
        case U'œ': return "oe";
        case U'Ł': return "L";
        case U'ł': return "l";
        case U'Ø': return "O";
        case U'ø': return "o";
        case U'Đ':
        case U'Ð': return "D";
        case U'đ':
        case U'ð': return "d";
        case U'Ħ': return "H";
        case U'ħ': return "h";
        case U'Ŧ': return "T";
        case U'ŧ': return "t";
        case U'ı': return "i";
        case U'Þ': return "TH";
        case U'þ': return "th";
        case U'ƒ': return "f";
        case U'‘':
        case U'’':
        case U'‚':
        case U'‛':
        case U'′': return "'";
        case U'“':
        case U'”':
        case U'„':
        case U'‟':
        case U'″': return "\"";
        case U'‹': return "<";
        case U'›': return ">";
        case U'«': return "<<";
        case U'»': return ">>";
        case U'‐':
        case U'‑':
        case U'‒':
        case U'–':
        case U'—':
        case U'―':
        case U'−': return "-";
        case U'…': return "...";
        case U'•': return "*";
        case U'©': return "(C)";
        case U'®': return "(R)";
        default: return std::nullopt;
    }
}

// The encoder keeps a pointer to the page, so the page must outlive it; entries of the table do.
CodePageEncoder::CodePageEncoder(const CodePage& page)
    : m_page(&page), m_converter(page.system_name, page.windows_id) {}

std::optional<unsigned char> CodePageEncoder::printable(char32_t c) {
    auto byte = m_converter.convert(c);
    // A byte in the control range is refused even if the page maps the character there, because
    // the printer would act on it instead of printing it.
    if (!byte || *byte < 0x20 || *byte == 0x7F) return std::nullopt;
    return byte;
}

// The order of the steps matters: controls are caught before any conversion, and a character the
// page has keeps its own form, so "€" becomes "EUR" just where the page lacks it.
void CodePageEncoder::append_character(char32_t c, std::string& out) {
    if (is_control(c)) {
        out.push_back(' ');
        return;
    }
    // ASCII goes straight through without touching the converter, which then need not be opened.
    if (is_plain_ascii(c)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    if (auto byte = printable(c)) {
        out.push_back(static_cast<char>(*byte));
        return;
    }
    if (auto plain = plain_form(c)) {
        out.append(*plain);
        return;
    }
    // Letters without their accents (and compatibility forms such as ligatures and
    // full-width letters in their ordinary spelling), all or nothing.
    std::string spelled;
    // U+1EBF (e with circumflex and acute) splits into e and two marks and is written as "e" in
    // CP437; the ligature U+FB01 becomes "fi".
    for (char32_t part : charset::decomposition(c)) {
        if (charset::is_mark(part) || charset::is_ignorable(part)) continue;
        if (is_plain_ascii(part)) {
            spelled.push_back(static_cast<char>(part));
        } else if (auto byte = printable(part)) {
            spelled.push_back(static_cast<char>(*byte));
        } else if (auto plain = plain_form(part)) {
            spelled.append(*plain);
        } else {
            // Nothing has been added to out for this character yet, so a single "?" replaces it
            // whole and no half-spelled remains are printed.
            out.push_back('?');
            return;
        }
    }
    // May be empty: a joiner or a lone accent that the page lacks leaves no trace.
    out.append(spelled);
}

// Adds to what out already holds and returns the number of bytes added, which can differ from the
// number of characters: "…" may take three.
size_t CodePageEncoder::append(std::string_view utf8, std::string& out) {
    const size_t start = out.size();
    // Pure ASCII needs neither repair nor composition. Empty text takes this path too and returns
    // 0.
    if (std::ranges::all_of(utf8, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : utf8) out.push_back(is_control(static_cast<unsigned char>(c)) ? ' ' : c);
        return out.size() - start;
    }
    // Every byte of malformed UTF-8 becomes U+FFFD first, which then prints as "?".
    std::string repaired;
    if (!text::is_valid_utf8(utf8)) {
        // The view now points into repaired, which is declared outside the block so that it lives
        // until the loop below is done.
        repaired = text::utf8_or_replacement(utf8);
        utf8 = repaired;
    }
    // Composing comes first: e followed by U+0301 becomes é and finds its byte 0x82 in CP437.
    // Taken one by one, the e would print plain and the accent would be dropped.
    for (char32_t c : charset::composed(utf8)) append_character(c, out);
    return out.size() - start;
}

// Sets up a new converter for each call; for many texts in one page, a CodePageEncoder kept by the
// caller opens it once.
std::string encode_text(const CodePage& page, std::string_view utf8) {
    CodePageEncoder encoder(page);
    std::string out;
    encoder.append(utf8, out);
    return out;
}

}  // namespace korvel::printer
