// Loading a shared library while the program runs (dlopen on Linux, LoadLibrary on
// Windows), for what only some runs need. A loaded library stays for the life of the process.
#pragma once

#include "runtime/expected.hpp"

#include <string>

namespace korvel::platform {

struct SharedLibrary {
    void* handle = nullptr;
};

// Loads by name (the system's search) or path; the failure text is the loader's.
[[nodiscard]] Result<SharedLibrary> load_library(const std::string& name);

// The address of an exported symbol, or null.
[[nodiscard]] void* find_symbol(SharedLibrary library, const char* name);

}  // namespace korvel::platform
