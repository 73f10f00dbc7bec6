/*
 * Fills a string of the requested length with one call to the system's generator, and throws if
 * the call fails, so the zeros the string starts with are never returned as random bytes.
 */
#include "platform/random.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>

namespace korvel::platform {

std::string random_bytes(size_t count) {
    std::string out(count, '\0');
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("no random bytes from the system");
    return out;
}

}  // namespace korvel::platform
