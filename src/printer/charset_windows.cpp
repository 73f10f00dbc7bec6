/*
 * Provides character conversion and Unicode data through the Windows API, which works in UTF-16.
 * Each character is therefore widened to one or two units before a call, and normalized text is
 * turned back into code points afterwards. A PageConverter holds no system resource: it remembers
 * a code page number and whether that page was found installed. Normalization goes through one
 * helper, and its callers fall back to the text they had when it fails.
 */
#include "printer/charset.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <utility>

namespace korvel::printer::charset {
namespace {

// UTF-16 of one code point: one unit, or a surrogate pair.
std::wstring utf16_of(char32_t c) {
    if (c < 0x10000) return std::wstring(1, static_cast<wchar_t>(c));
    // Twenty bits remain, ten for each unit. U+1F600 leaves 0xF600, which gives 0xD800 + 0x3D =
    // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    c -= 0x10000;
    return {static_cast<wchar_t>(0xD800 + (c >> 10)), static_cast<wchar_t>(0xDC00 + (c & 0x3FF))};
}

std::u32string utf32_of(std::wstring_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t unit = static_cast<char16_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
            char32_t low = static_cast<char16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // The reverse of utf16_of: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
                // extra step of i skips the low unit just used.
                out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Ordinary units land here, and so does a surrogate without its partner, which passes
        // through with its own value.
        out.push_back(unit);
    }
    return out;
}

// NormalizeString into a buffer that grows as the system asks; nothing when it refuses the text.
std::optional<std::wstring> normalized(NORM_FORM form, const std::wstring& text) {
    // Answered here, so that below a size of 0 can stand for failure.
    if (text.empty()) return std::wstring();
    // Without a buffer the system returns an estimate and not the exact length, which is why the
    // result is cut to the written count afterwards.
    int size = NormalizeString(form, text.data(), static_cast<int>(text.size()), nullptr, 0);
    for (int attempt = 0; size > 0 && attempt < 4; ++attempt) {
        std::wstring out(static_cast<size_t>(size), L'\0');
        int written = NormalizeString(form, text.data(), static_cast<int>(text.size()), out.data(), size);
        if (written > 0) {
            out.resize(static_cast<size_t>(written));
            return out;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        // A buffer that was too small is answered with the negated size: -12 asks for 12 units.
        // Four attempts bound the loop if the estimates keep falling short.
        size = -written;  // the system's next estimate
        if (size <= 0) size = static_cast<int>(out.size()) * 2;
    }
    return std::nullopt;
}

// Unicode's Default_Ignorable_Code_Point (DerivedCoreProperties.txt), which Windows does not expose.
constexpr std::array<std::pair<char32_t, char32_t>, 17> k_ignorable = {{
    {0x00AD, 0x00AD},
    {0x034F, 0x034F},
    {0x061C, 0x061C},
    {0x115F, 0x1160},
    {0x17B4, 0x17B5},
    {0x180B, 0x180F},
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x206F},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFF8},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
}};

}  // namespace

PageConverter::PageConverter(const char* system_name, uint16_t windows_id)
    : m_system_name(system_name), m_windows_id(windows_id), m_handle(nullptr) {}

PageConverter::~PageConverter() = default;

// m_handle may go on holding the address of the object moved from. That is harmless because it is
// compared with null and never followed. The source's page number becomes 0, so it converts
// nothing more.
PageConverter::PageConverter(PageConverter&& other) noexcept
    : m_system_name(std::exchange(other.m_system_name, nullptr)),
      m_windows_id(std::exchange(other.m_windows_id, 0)),
      m_handle(std::exchange(other.m_handle, nullptr)) {}

PageConverter& PageConverter::operator=(PageConverter&& other) noexcept {
    if (this != &other) {
        m_system_name = std::exchange(other.m_system_name, nullptr);
        m_windows_id = std::exchange(other.m_windows_id, 0);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

// m_handle marks a page found installed; a page the system lacks is forgotten at the first try.
bool PageConverter::open() {
    if (m_handle) return true;
    // 0 stands for a page not given or found missing. It must not reach the conversion call, where
    // 0 selects the system's own ANSI page.
    if (m_windows_id == 0) return false;
    if (!IsValidCodePage(m_windows_id)) {
        m_windows_id = 0;
        return false;
    }
    m_handle = this;
    return true;
}

std::optional<unsigned char> PageConverter::convert(char32_t c) {
    // Surrogates and values beyond U+10FFFF are not characters, and utf16_of would turn them into
    // meaningless units.
    if (!open() || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    const auto wide = utf16_of(c);
    char out[8];
    BOOL used_default = FALSE;
    // No best fit: a page's byte only for the character itself, as iconv gives it.
    int written = WideCharToMultiByte(m_windows_id, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                      out, sizeof out, nullptr, &used_default);
    // A page that lacks the character yields its default byte and sets the flag; without this test
    // that byte would pass for a real match.
    if (written != 1 || used_default) return std::nullopt;
    return static_cast<unsigned char>(out[0]);
}

std::u32string composed(std::string_view utf8) {
    if (utf8.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // Malformed UTF-8 is refused as a whole and gives empty text, so callers repair it first.
    if (size <= 0) return {};
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    auto result = normalized(NormalizationC, wide);
    return utf32_of(result ? *result : wide);
}

std::u32string decomposition(char32_t c) {
    // Values that are no characters are returned as they came, before they can reach utf16_of.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::u32string(1, c);
    auto result = normalized(NormalizationKD, utf16_of(c));
    if (!result) return std::u32string(1, c);
    return utf32_of(*result);
}

// Windows has no general category; the nonspacing flag covers the combining marks that
// decompositions leave behind.
bool is_mark(char32_t c) {
    const auto wide = utf16_of(c);
    // The system writes one entry per UTF-16 unit, and a character above U+FFFF has two.
    WORD types[2] = {};
    if (!GetStringTypeW(CT_CTYPE3, wide.data(), static_cast<int>(wide.size()), types)) return false;
    return (types[0] & C3_NONSPACING) != 0;
}

bool is_ignorable(char32_t c) {
    // Both ends of a range belong to it: U+200D, the zero-width joiner, lies within 200B to 200F.
    return std::ranges::any_of(k_ignorable, [c](const auto& range) { return c >= range.first && c <= range.second; });
}

}  // namespace korvel::printer::charset
