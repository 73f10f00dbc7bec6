// The platform's character conversion and Unicode data, which the code-page encoder
// builds on: conversion of one character into a single-byte code page, and the
// composition and decomposition of Unicode text. Linux: iconv and libunistring; Windows:
// WideCharToMultiByte (WC_NO_BEST_FIT_CHARS) and NormalizeString. Nothing here depends on
// the process's locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::printer::charset {

// Converts characters into one code page, one at a time. Not shared between threads.
class PageConverter {
public:
    // `system_name` is the page's name for iconv, `windows_id` its Windows code page; a page
    // the system cannot convert to converts nothing (every character then takes its plain
    // form). The conversion is opened at the first character, so ASCII-only text costs nothing.
    explicit PageConverter(const char* system_name, uint16_t windows_id = 0);
    ~PageConverter();
    PageConverter(PageConverter&& other) noexcept;
    PageConverter& operator=(PageConverter&& other) noexcept;
    PageConverter(const PageConverter&) = delete;
    PageConverter& operator=(const PageConverter&) = delete;

    // The page's byte for the character, or nothing when the page lacks it. No
    // transliteration: only the character itself.
    std::optional<unsigned char> convert(char32_t c);

private:
    bool open();

    const char* m_system_name;
    uint16_t m_windows_id;
    void* m_handle;
};

// Well-formed UTF-8 text as code points in canonical composition (NFC), so that a
// letter sent as base plus combining accent is found in a page as one character.
std::u32string composed(std::string_view utf8);

// The full compatibility decomposition (NFKD) of one character: itself when it has none.
std::u32string decomposition(char32_t c);

// A combining mark (general category M): an accent once its letter is decomposed.
bool is_mark(char32_t c);

// A default-ignorable character (joiners, variation selectors, soft hyphen...): no glyph.
bool is_ignorable(char32_t c);

}  // namespace korvel::printer::charset
