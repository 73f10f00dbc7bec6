/*
 * Opens libraries with dlopen, resolving their symbols at once and keeping them out of the global
 * scope.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace korvel::platform {

Result<SharedLibrary> load_library(const std::string& name) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Kept in a variable because dlerror() clears the message once it is read.
        const char* text = dlerror();
        return fail(text ? text : name);
    }
    return SharedLibrary{handle};
}

void* find_symbol(SharedLibrary library, const char* name) { return dlsym(library.handle, name); }

}  // namespace korvel::platform
