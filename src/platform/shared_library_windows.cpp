/*
 * Loads libraries through the wide-character call, converting the UTF-8 name first so that
 * non-ASCII paths work, and hands the module on as an untyped handle for later symbol lookups.
 */
#include "platform/shared_library.hpp"

#include "platform/windows_text.hpp"

#include <windows.h>

namespace korvel::platform {

Result<SharedLibrary> load_library(const std::string& name) {
    HMODULE module = LoadLibraryW(to_wide(name).c_str());
    if (!module) return fail(name + ": " + win32_error(GetLastError()));
    return SharedLibrary{reinterpret_cast<void*>(module)};
}

void* find_symbol(SharedLibrary library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

}  // namespace korvel::platform
