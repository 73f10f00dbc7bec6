// The libcurl functions this program uses, forwarded to libcurl.so.4 loaded on demand.
// Compiled with hidden visibility, so these definitions never interpose on libcurl's own.
#define CURL_DISABLE_TYPECHECK  // the option type checks are macros named like the functions
#include "sync/curl_library.hpp"

#include "platform/shared_library.hpp"

#include <curl/curl.h>

#include <cstdarg>
#include <string>

namespace korvel::sync {
namespace {

constexpr const char* k_library = "libcurl.so.4";

// One slot per forwarded function. decltype takes each type from curl.h, so the slots follow the
// header's signatures. A slot left null means the function was not found.
struct Api {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    std::string error;  // empty once every function is bound
};

// Gives back a table in every case; a failure travels in its error text, which load_curl() turns
// into a Status.
Api load() {
    Api api;
    auto library = platform::load_library(k_library);
    if (!library) {
        // The slots are still null here, which is what the guards in the forwarders test.
        api.error = library.error();
        return api;
    }
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(platform::find_symbol(*library, name));
        // Only the first missing name is kept, and binding goes on: with curl_url_set and
        // curl_url_strerror both absent, the text names curl_url_set.
        if (!slot && api.error.empty()) api.error = std::string(name) + " missing in " + k_library;
    };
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
    return api;  // the library stays loaded for the life of the process
}

const Api& api() {
    // A function-local static: load() runs once, concurrent first callers wait for it, and the
    // outcome stays, so a failed load is not retried in this process. A forwarder can trigger it
    // too, not just load_curl().
    static const Api loaded = load();
    return loaded;
}

constexpr const char* k_unloaded = "the HTTP client library is not loaded";

// The one argument of a *_setopt call, read by the type its option number encodes.
template <class Handle, class Option>
auto forward_option(auto* setopt, Handle* handle, Option option, va_list args) {
    // Dividing and multiplying drops the option's own number and leaves its type base: CURLOPT_URL
    // is 10002 and gives 10000, a pointer; CURLOPT_MAXFILESIZE_LARGE is 30117 and gives 30000,
    // curl_off_t; CURLOPT_NOSIGNAL is 99 and gives 0, long. The CURLMOPT_ numbers follow the same
    // scheme.
    const long kind = static_cast<long>(option) / 10000 * 10000;
    // The type read must be the type the caller passed, so a long option needs 1L and not 1. It is
    // passed on with that same type, because setopt is variadic too.
    if (kind == CURLOPTTYPE_LONG) return setopt(handle, option, va_arg(args, long));
    if (kind == CURLOPTTYPE_OFF_T) return setopt(handle, option, va_arg(args, curl_off_t));
    return setopt(handle, option, va_arg(args, void*));  // object, function or blob pointer
}

}  // namespace

// One missing function fails the load as a whole, even though the others are bound. Later calls
// repeat the stored result. curl_global_init() is not part of this; http_get runs it afterwards.
Status load_curl() {
    if (const auto& loaded = api(); !loaded.error.empty()) {
        return fail("cannot load the HTTP client library: " + loaded.error);
    }
    return {};
}

}  // namespace korvel::sync

using korvel::sync::api;
using korvel::sync::k_unloaded;

// Each forwarder runs only after load_curl() succeeded; the guards keep a misuse from
// jumping through a null pointer.
CURLcode curl_global_init(long flags) { return api().global_init ? api().global_init(flags) : CURLE_FAILED_INIT; }
// Strings from curl_url_get must come back here, so that the library that allocated them also
// frees them.
void curl_free(void* p) { api().free(p); }
// Null is also libcurl's own failure result, so Transfer::configure needs one check for both
// cases.
CURL* curl_easy_init() { return api().easy_init ? api().easy_init() : nullptr; }
void curl_easy_cleanup(CURL* easy) { api().easy_cleanup(easy); }

// C++ cannot hand a caller's variable arguments straight to another variadic function, so the
// argument is read out and passed anew.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    if (!api().easy_setopt) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    auto rc = korvel::sync::forward_option(api().easy_setopt, easy, option, args);
    va_end(args);
    return rc;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
    if (!api().easy_getinfo) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    auto rc = api().easy_getinfo(easy, info, va_arg(args, void*));  // always a pointer to the result
    va_end(args);
    return rc;
}

// Callers build strings from the result, so the fallback is a text and not null.
const char* curl_easy_strerror(CURLcode code) { return api().easy_strerror ? api().easy_strerror(code) : k_unloaded; }
CURLM* curl_multi_init() { return api().multi_init ? api().multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* multi) { return api().multi_cleanup(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) { return api().multi_add_handle(multi, easy); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) { return api().multi_remove_handle(multi, easy); }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    if (!api().multi_setopt) return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    auto rc = korvel::sync::forward_option(api().multi_setopt, multi, option, args);
    va_end(args);
    return rc;
}

// libcurl may call the transfer's socket, timer, header and body callbacks from inside this call,
// so they run on the caller's strand before it returns.
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask, int* running_handles) {
    return api().multi_socket_action(multi, s, ev_bitmask, running_handles);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) { return api().multi_info_read(multi, msgs_in_queue); }
const char* curl_multi_strerror(CURLMcode code) {
    return api().multi_strerror ? api().multi_strerror(code) : k_unloaded;
}
// Null means nothing was appended and the caller still owns the old list, which is why
// Transfer::configure lets go of it only after success.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return api().slist_append ? api().slist_append(list, text) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
    if (api().slist_free_all) api().slist_free_all(list);
}
CURLU* curl_url() { return api().url ? api().url() : nullptr; }
void curl_url_cleanup(CURLU* url) {
    if (api().url_cleanup) api().url_cleanup(url);
}
CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    return api().url_get(url, what, part, flags);
}
CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    return api().url_set(url, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) { return api().url_strerror ? api().url_strerror(code) : k_unloaded; }
