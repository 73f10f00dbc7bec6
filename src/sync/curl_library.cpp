// libcurl.so.4 loaded on demand, its functions bound into one table.
#include "sync/curl_library.hpp"

#include "platform/shared_library.hpp"

#include <string>

namespace korvel::sync {
namespace {

// The versioned name is what runtime packages install; plain libcurl.so usually comes only with
// the development files.
constexpr const char* k_library = "libcurl.so.4";

struct Loaded {
    CurlApi api{};
    std::string error;  // empty once every function is bound
};

Loaded load() {
    Loaded loaded;
    auto library = platform::load_library(k_library);
    if (!library) {
        loaded.error = library.error();
        return loaded;
    }
    // The cast takes its type from the slot, so the compiler cannot notice a name paired with the
    // wrong slot. Only the first missing name is kept: without curl_url and curl_url_set, the
    // error reads "curl_url missing in libcurl.so.4".
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(platform::find_symbol(*library, name));
        if (!slot && loaded.error.empty()) loaded.error = std::string(name) + " missing in " + k_library;
    };
    CurlApi& api = loaded.api;
    bind(api.global_init, "curl_global_init");
    bind(api.free, "curl_free");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_setopt, "curl_multi_setopt");
    bind(api.multi_socket_action, "curl_multi_socket_action");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.multi_strerror, "curl_multi_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    bind(api.url, "curl_url");
    bind(api.url_cleanup, "curl_url_cleanup");
    bind(api.url_get, "curl_url_get");
    bind(api.url_set, "curl_url_set");
    bind(api.url_strerror, "curl_url_strerror");
    return loaded;  // the library stays loaded for the life of the process
}

}  // namespace

Result<const CurlApi*> curl_library() {
    // The static is initialised once, and threads arriving meanwhile wait for it. A failure is
    // kept as well: later calls return the same error without trying to load again.
    static const Loaded loaded = load();
    // One missing function rejects the whole table, so callers need not test single pointers for
    // null.
    if (!loaded.error.empty()) return fail("cannot load the HTTP client library: " + loaded.error);
    // Points into the static, so callers share one table and must not free it.
    return &loaded.api;
}

}  // namespace korvel::sync
