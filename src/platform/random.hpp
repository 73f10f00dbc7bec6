// Random bytes from the system's cryptographic source (libsodium on Linux, the system's
// preferred generator on Windows). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace korvel::platform {

// count random bytes. The source does not run dry: a system without one stops the
// program (libsodium aborts; Windows throws std::runtime_error).
[[nodiscard]] std::string random_bytes(size_t count);

}  // namespace korvel::platform
