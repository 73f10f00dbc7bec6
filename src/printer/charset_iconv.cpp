/*
 * Converts single characters with iconv and normalizes text with libunistring. A PageConverter
 * owns one iconv descriptor: convert() has open() create it on first use, moves hand it over, and
 * the destructor closes it. The other functions keep no state; their work is to copy the library's
 * results into C++ strings and release whatever memory the library allocated.
 */
#include "printer/charset.hpp"

#include <unictype.h>
#include <uninorm.h>
#include <unistr.h>

#include <cerrno>
#include <cstdlib>
#include <iconv.h>
#include <memory>
#include <utility>

namespace korvel::printer::charset {
namespace {

// iconv_open reports failure with this value, so it also serves as the mark of a converter without
// a descriptor.
const iconv_t k_closed = reinterpret_cast<iconv_t>(-1);

iconv_t handle(void* h) { return static_cast<iconv_t>(h); }

// libunistring returns memory from malloc, which delete must not be given.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

PageConverter::PageConverter(const char* system_name, uint16_t windows_id)
    : m_system_name(system_name), m_windows_id(windows_id), m_handle(k_closed) {}

PageConverter::~PageConverter() {
    if (handle(m_handle) != k_closed) iconv_close(handle(m_handle));
}

// The source is left without a name or descriptor: its destructor closes nothing and its convert()
// finds nothing.
PageConverter::PageConverter(PageConverter&& other) noexcept
    : m_system_name(std::exchange(other.m_system_name, nullptr)),
      m_windows_id(other.m_windows_id),
      m_handle(std::exchange(other.m_handle, k_closed)) {}

PageConverter& PageConverter::operator=(PageConverter&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before it is overwritten; the check against
        // self-assignment keeps this from closing the one about to be taken over.
        if (handle(m_handle) != k_closed) iconv_close(handle(m_handle));
        m_system_name = std::exchange(other.m_system_name, nullptr);
        m_windows_id = other.m_windows_id;
        m_handle = std::exchange(other.m_handle, k_closed);
    }
    return *this;
}

bool PageConverter::open() {
    if (handle(m_handle) != k_closed) return true;
    if (!m_system_name) return false;
    // From UTF-32LE: one character is exactly four input bytes whatever the host.
    m_handle = iconv_open(m_system_name, "UTF-32LE");
    // Tried once: a page the system lacks stays closed.
    if (handle(m_handle) == k_closed) m_system_name = nullptr;
    return handle(m_handle) != k_closed;
}

std::optional<unsigned char> PageConverter::convert(char32_t c) {
    if (!open()) return std::nullopt;
    // Lowest byte first, to match UTF-32LE: U+20AC becomes AC 20 00 00.
    char in[4] = {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF), static_cast<char>((c >> 16) & 0xFF),
                  static_cast<char>((c >> 24) & 0xFF)};
    char out[8];
    char* in_ptr = in;
    char* out_ptr = out;
    size_t in_left = sizeof in;
    size_t out_left = sizeof out;
    size_t done = iconv(handle(m_handle), &in_ptr, &in_left, &out_ptr, &out_left);
    // Back to the initial state whatever happened, so one character never affects the next.
    iconv(handle(m_handle), nullptr, nullptr, nullptr, nullptr);
    // Success means that all four input bytes were used and exactly one byte came out. The output
    // has room for eight, so a longer result is seen and refused.
    if (done == static_cast<size_t>(-1) || in_left != 0 || out_ptr - out != 1) return std::nullopt;
    return static_cast<unsigned char>(out[0]);
}

std::u32string composed(std::string_view utf8) {
    size_t length = 0;
    std::unique_ptr<uint32_t, FreeDeleter> normal(
        u8_to_u32(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), nullptr, &length));
    if (!normal) return {};
    size_t composed_length = 0;
    std::unique_ptr<uint32_t, FreeDeleter> result(
        u32_normalize(UNINORM_NFC, normal.get(), length, nullptr, &composed_length));
    // When normalization fails, the text is returned uncomposed rather than lost; a failed UTF-8
    // conversion above gives empty text.
    if (!result) return std::u32string(normal.get(), normal.get() + length);
    return std::u32string(result.get(), result.get() + composed_length);
}

std::u32string decomposition(char32_t c) {
    uint32_t in = c;
    uint32_t buffer[32];
    // Holds the room in the buffer on the way in and the number of code points on the way out.
    size_t length = sizeof buffer / sizeof buffer[0];
    uint32_t* result = u32_normalize(UNINORM_NFKD, &in, 1, buffer, &length);
    if (!result) return std::u32string(1, c);
    std::u32string out(result, result + length);
    // The library uses the local buffer when the result fits and allocates otherwise, so just a
    // foreign pointer is freed.
    if (result != buffer) std::free(result);
    return out;
}

bool is_mark(char32_t c) { return uc_is_general_category(c, UC_CATEGORY_M); }

bool is_ignorable(char32_t c) { return uc_is_property_default_ignorable_code_point(c); }

}  // namespace korvel::printer::charset
