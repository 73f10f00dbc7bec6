// libcurl, loaded on first use instead of at start-up. Linked in, libcurl and the
// libraries it pulls in (TLS, Kerberos, LDAP, SSH) take about 6 MB of resident memory
// in every process, while only a sync needs them. curl_library.cpp defines the libcurl
// functions http_client.cpp calls and forwards them to libcurl.so.4, loaded the first
// time load_curl() runs. Thread-safe.
#pragma once

#include "runtime/expected.hpp"

namespace korvel::sync {

// Loads libcurl once; the failure text names the cause. Call it before any curl_* function.
Status load_curl();

}  // namespace korvel::sync
