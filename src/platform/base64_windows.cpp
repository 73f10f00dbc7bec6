#include "platform/base64.hpp"

#include <windows.h>

#include <wincrypt.h>

namespace korvel::platform {

std::string base64_encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    auto data = reinterpret_cast<const BYTE*>(bytes.data());
    auto size = static_cast<DWORD>(bytes.size());
    constexpr DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    if (!CryptBinaryToStringA(data, size, flags, nullptr, &length)) return {};
    std::string out(length, '\0');
    if (!CryptBinaryToStringA(data, size, flags, out.data(), &length)) return {};
    out.resize(length);  // the second call counts without the terminating null
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty()) return std::string();
    auto size = static_cast<DWORD>(text.size());
    DWORD length = 0;
    if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr)) {
        return std::nullopt;
    }
    std::string out(length, '\0');
    if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(out.data()), &length,
                              nullptr, nullptr)) {
        return std::nullopt;
    }
    out.resize(length);
    // The system's decoder forgives white space and missing padding; a stored value must
    // be exactly what the encoder writes.
    if (base64_encode(out) != text) return std::nullopt;
    return out;
}

}  // namespace korvel::platform
