#include "platform/random.hpp"

#include <sodium.h>

namespace korvel::platform {

std::string random_bytes(size_t count) {
    // Picks the system's generator once; safe to call more than once and from any thread.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::string out(count, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

}  // namespace korvel::platform
