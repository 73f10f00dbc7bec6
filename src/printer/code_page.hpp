// The text encodings a receipt can be printed in: utf-8 (the text's own bytes, no
// character-set command) or a single-byte code page selected with ESC t n, in which
// every character prints as one byte and takes one column.
#pragma once

#include "printer/charset.hpp"
#include "runtime/expected.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::printer {

inline constexpr std::string_view k_utf8 = "utf-8";

struct CodePage {
    std::string_view name;    // canonical spelling: as stored, listed and shown
    uint8_t number;           // ESC t n of Epson's character code tables
    const char* system_name;  // the page's name for iconv
    uint16_t windows_id;      // the Windows code page identifier
};

// Every page a printer can be set to, in the order they are listed.
std::span<const CodePage> code_pages();

// The page of a name in any letter case; null for utf-8 and for unknown names.
const CodePage* find_code_page(std::string_view name);

// Every accepted name in its canonical spelling, utf-8 first.
std::vector<std::string> encoding_names();

// The canonical name of an encoding given in any letter case, or the refusal that
// lists the accepted names.
[[nodiscard]] Result<std::string> canonical_encoding(std::string_view name);

// How the texts of one print job are written: UTF-8 as they stand (page null), or in
// a page that ESC t `number` selects at the printer.
struct TextEncoding {
    const CodePage* page = nullptr;
    uint8_t number = 0;
};

// The encoding of the stored settings: the page's own number unless one is given. A
// name this build does not know prints as utf-8.
TextEncoding text_encoding(std::string_view encoding, std::optional<uint8_t> number);

// The plain form of a character that has no decomposition to fall back on (a letter
// such as Ł or ß, typographic punctuation, the euro sign), or nothing.
std::optional<std::string_view> plain_form(char32_t c);

// Writes UTF-8 text in one code page, one byte per character:
// - control characters (C0, DEL and C1) become spaces;
// - a character the page has is its byte;
// - otherwise its plain form: the decomposition without accents (each remaining
//   character in the page or in plain form), or the plain-form table;
// - otherwise "?" (also for each byte of malformed UTF-8).
// Marks and invisible characters with no plain form print nothing. No output byte is
// below 0x20 or 0x7F, so no text can reach the printer as a command.
class CodePageEncoder {
public:
    explicit CodePageEncoder(const CodePage& page);

    // Appends the text's bytes; returns how many were appended, which is its width in columns.
    size_t append(std::string_view utf8, std::string& out);

    const CodePage& page() const { return *m_page; }

private:
    // The page's printable byte for c, or nothing.
    std::optional<unsigned char> printable(char32_t c);
    void append_character(char32_t c, std::string& out);

    const CodePage* m_page;
    charset::PageConverter m_converter;
};

// The text in the page, as CodePageEncoder writes it.
std::string encode_text(const CodePage& page, std::string_view utf8);

}  // namespace korvel::printer
