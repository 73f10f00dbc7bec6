#include "platform/data_protection.hpp"

#include "platform/base64.hpp"
#include "platform/windows_text.hpp"

#include <windows.h>

#include <dpapi.h>

#include <cstring>
#include <memory>
#include <optional>

namespace korvel::platform {
namespace {

// Owns the output buffer of CryptProtectData / CryptUnprotectData.
struct LocalBlob {
    DATA_BLOB blob{0, nullptr};

    LocalBlob() = default;
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;
    ~LocalBlob() {
        if (!blob.pbData) return;
        SecureZeroMemory(blob.pbData, blob.cbData);
        LocalFree(blob.pbData);
    }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(blob.pbData), blob.cbData}; }
};

DATA_BLOB input_blob(std::string_view bytes) {
    return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Every DPAPI blob starts with its version (1) and the provider's 16-byte identifier:
// Windows' GUID, or Wine's marker where the tests run.
bool is_dpapi_blob(std::string_view bytes) {
    static constexpr unsigned char k_version[] = {0x01, 0x00, 0x00, 0x00};
    static constexpr unsigned char k_windows[] = {0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11,
                                                  0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
    static constexpr char k_wine[] = "Wine Crypt32 ok";  // 15 characters and the NUL
    if (bytes.size() <= 20 || std::memcmp(bytes.data(), k_version, 4) != 0) return false;
    const char* provider = bytes.data() + 4;
    return std::memcmp(provider, k_windows, 16) == 0 || std::memcmp(provider, k_wine, 16) == 0;
}

}  // namespace

Result<std::string> protect_token(std::string_view token) {
    if (token.size() > MAXDWORD) return fail("Token protection failed: token too long");
    DATA_BLOB in = input_blob(token);
    LocalBlob out;
    // No entropy and no prompt: the blob opens for the same Windows user only.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        return fail("Token protection failed: " + win32_error(GetLastError()));
    }
    return base64_encode(out.bytes());
}

std::optional<std::string> unprotect_token(std::string_view stored) {
    auto sealed = base64_decode(stored);
    if (!sealed || sealed->size() > MAXDWORD) return std::string(stored);
    DATA_BLOB in = input_blob(*sealed);
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        // A blob of another user or a damaged one: the pairing is lost, its bytes are no token.
        if (is_dpapi_blob(*sealed)) return std::nullopt;
        return std::string(stored);
    }
    return std::string(out.bytes());
}

}  // namespace korvel::platform
