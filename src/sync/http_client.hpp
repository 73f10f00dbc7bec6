// A small asynchronous HTTP GET for the cloud API: on Linux libcurl's multi interface
// driven by the runtime's io_context (http_client_curl.cpp), on Windows WinHTTP
// (http_client_windows.cpp). While the exchange waits for the network no runtime worker
// and no thread of the blocking pool is held by a slow or silent server. Each call uses
// a transfer of its own (no shared client).
// Thread-safe; the result is delivered on the awaiting coroutine's executor.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::sync {

struct HttpTimeouts {
    std::chrono::milliseconds connect{10'000};  // until the TCP (and TLS) connection stands
    std::chrono::milliseconds total{60'000};    // the whole exchange, connection included
};

// The most a reply body may hold: far above a page of 500 stock entries, so a broken or
// hostile server cannot fill the till's memory. A larger body fails the exchange.
inline constexpr size_t k_max_body_bytes = 16 * 1024 * 1024;

struct HttpReply {
    long status = 0;
    std::string body;  // read only for a 2xx status
    // Set when a 2xx reply's body could not be read in full (connection lost, time-out).
    std::optional<std::string> body_error;
};

// GET `url` with extra header lines ("Name: value"). Only absolute https URLs, and http
// URLs of a loopback host, are accepted (the headers carry the access token); redirects
// are not followed. Any status is a reply, as soon as its
// header is in; the body of a reply outside 2xx is not read. Fails with a one-line
// description (libcurl's or WinHTTP's where it has one) when the URL is unusable, a header line
// holds control characters, or no reply header arrives (connection failed, time-out).
[[nodiscard]] Task<Result<HttpReply>> http_get(std::string url, std::vector<std::string> headers,
                                               HttpTimeouts timeouts);

// The standard reason phrase of an HTTP status code, "<unknown status code>" for others.
std::string_view reason_phrase(long status);

}  // namespace korvel::sync
