// libcurl, loaded on first use instead of at start-up. Linked in, libcurl and the
// libraries it pulls in (TLS, Kerberos, LDAP, SSH) take about 6 MB of resident memory
// in every process, while only a sync needs them. `curl_library()` loads libcurl.so.4
// once and hands out a table of its functions, typed as <curl/curl.h> declares them;
// callers go through the table, never through libcurl's own symbols. Thread-safe.
#pragma once

#include "runtime/expected.hpp"

// The option type checks of <curl/curl.h> are macros named like the functions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace korvel::sync {

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_strerror) url_strerror;
};

// Loads libcurl once and returns its functions, every one bound; the failure text names the cause.
[[nodiscard]] Result<const CurlApi*> curl_library();

}  // namespace korvel::sync
