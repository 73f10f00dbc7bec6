// The cloud GET on WinHTTP: the system's TLS (certificate store, revocation) and proxy settings.
// WinHTTP's synchronous calls run on a thread of the exchange's own; the awaiting coroutine waits
// for its event through the io_context, so no runtime worker is held, and a stopping runtime
// abandons the wait (closing the request ends the thread's call).
#include "sync/http_client.hpp"

#include "platform/windows_text.hpp"
#include "sync/http_rules.hpp"

#include <windows.h>
#include <winhttp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace korvel::sync {
namespace {

using Clock = std::chrono::steady_clock;

// WinHTTP handles must go back through WinHttpCloseHandle, not CloseHandle. unique_ptr skips the
// deleter for a null handle, so an Internet that was never opened needs no check.
struct InternetClose {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

// The common failures in words, for a winhttp.dll that carries no texts of its own (Wine's).
const char* winhttp_text(DWORD code) {
    // Codes outside this list give a null pointer, which tells winhttp_error to fall back to the
    // general Win32 text.
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or terminated";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
        case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
        case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "The certificate chain was issued by an authority that is not trusted";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The certificate's name does not match the server";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The server's certificate has expired or is not yet valid";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
        default: return nullptr;
    }
}

// WinHTTP's own error texts live in winhttp.dll, not in the system's table.
std::string winhttp_error(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // `buffer`, hence the cast of a pointer to the pointer. The text is copied and then released
    // with LocalFree. IGNORE_INSERTS is needed because no arguments are passed for placeholders
    // such as %1.
    wchar_t* buffer = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    // Three sources are tried in order: the text of the module or system, the table above, then
    // the plain Win32 message.
    if (!text.empty()) return platform::to_utf8(text);
    if (const char* known = winhttp_text(code)) return known;
    return platform::win32_error(code);
}

// Call this directly after the failing call, since a later API call may overwrite the thread's
// last error.
unexpected<std::string> last_error() { return fail(winhttp_error(GetLastError())); }

// Shared by the check of the declared length and the check made while the body arrives, so both
// report the limit alike.
std::string too_large() {
    return "the reply body is larger than " + std::to_string(k_max_body_bytes / (1024 * 1024)) + " MiB";
}

// The scheme as written before "://", in lower case; empty when the text has none.
std::string scheme_of(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    for (char& c : scheme) {
        auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.') return {};
        c = static_cast<char>(std::tolower(byte));
    }
    return scheme;
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
};

// Splits the URL into what WinHttpConnect and WinHttpOpenRequest take. The scheme is checked
// before the URL is cracked, and for plain http again afterwards, because only then is the host
// known.
Result<Target> parse_url(const std::string& url) {
    const auto scheme = scheme_of(url);
    if (scheme.empty()) return fail("invalid URL '" + url + "': no scheme");
    // With an empty host, plain http cannot pass as loopback, so its failure is ignored here and
    // decided at the end of the function. An unsupported scheme such as "ftp" stops here.
    if (auto ok = check_scheme(url, scheme, ""); !ok && scheme != "http") return fail(ok.error());
    const auto wide = platform::to_wide(url);
    // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into the input text
    // instead of a copy. These pointers are not null-terminated, so the lengths must be used, and
    // `wide` must live until the fields have been copied.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
        return fail("invalid URL '" + url + "': " + winhttp_error(GetLastError()));
    }
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    // Without a port in the URL this is the scheme's default, 443 for https and 80 for http.
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty()) target.path = L"/";
    if (scheme == "http") {
        auto host = platform::to_utf8(target.host);
        // WinHTTP gives an IPv6 literal without its brackets.
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        if (auto ok = check_scheme(url, scheme, host); !ok) return fail(ok.error());
    }
    return target;
}

// One exchange, shared by the thread that runs it and the coroutine that awaits it.
class Exchange {
public:
    Exchange(std::string url, std::vector<std::string> headers, HttpTimeouts timeouts)
        : m_url(std::move(url)),
          m_headers(std::move(headers)),
          m_timeouts(timeouts),
          m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Exchange() {
        if (m_done) CloseHandle(m_done);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    HANDLE done_event() const { return m_done; }

    // The thread's whole job, to be run once. m_result is written before the event is set and read
    // only after the wait on it succeeds, so it needs no lock; the handles do, because abandon()
    // may reset them at the same moment.
    void run() {
        m_result = exchange();
        {
            std::lock_guard lock(m_mutex);
            m_request.reset();
            m_session.reset();
        }
        SetEvent(m_done);
    }

    // Moves the result out, so it may be called once, and only after the event has been signalled.
    Result<HttpReply> take_result() { return std::move(m_result); }

    // Ends a call in progress: WinHTTP fails it once its handle is closed.
    void abandon() {
        std::lock_guard lock(m_mutex);
        // The flag covers a thread that has not opened its handles yet: there is nothing to close,
        // but exchange() sees the flag under the same lock and stops before opening any.
        m_abandoned = true;
        m_request.reset();
        m_session.reset();
    }

private:
    // At least 1 is returned. A deadline passed by 250 ms gives -250, which would turn into
    // 4294967046 as a DWORD, a wait of weeks.
    DWORD remaining_ms(Clock::time_point deadline) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<DWORD>(std::max<long long>(left, 1));
    }

    // Failures before the body, and a body over the limit, come back as an error. A read that
    // fails or runs out of time midway comes back as a reply with its status, an empty body and
    // body_error set.
    Result<HttpReply> exchange() {
        auto target = parse_url(m_url);
        if (!target) return fail(target.error());
        std::wstring header_text;
        for (const auto& line : m_headers) {
            // Checked before joining, because the lines are separated by CR LF below. The message
            // leaves out the line itself, which may carry the access token.
            if (!is_clean_header_line(line)) return fail("a request header holds characters not allowed in HTTP");
            header_text += platform::to_wide(line) + L"\r\n";
        }
        const auto deadline = Clock::now() + m_timeouts.total;
        // A plain copy for the calls made outside the lock. Holding the mutex through a blocking
        // call would keep abandon() from closing the handle that ends it.
        HINTERNET request = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_abandoned) return fail("the exchange was abandoned");
            // The system's proxy settings (automatic where the system offers it).
            m_session.reset(WinHttpOpen(L"korvel-pos", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0));
            // Windows before 8.1 does not know the automatic proxy type, so the default type is
            // tried before giving up.
            if (!m_session) {
                m_session.reset(WinHttpOpen(L"korvel-pos", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0));
            }
            if (!m_session) return last_error();
            // Connecting may not outlast the whole exchange: a connect limit of 10 s with a total
            // of 4 s gives 4 s. The connect limit also serves for name resolution, the total for
            // sending and receiving.
            const int connect_ms = static_cast<int>(std::min(m_timeouts.connect, m_timeouts.total).count());
            const int total_ms = static_cast<int>(m_timeouts.total.count());
            WinHttpSetTimeouts(m_session.get(), connect_ms, connect_ms, total_ms, total_ms);
            m_connection.reset(WinHttpConnect(m_session.get(), target->host.c_str(), target->port, 0));
            if (!m_connection) return last_error();
            m_request.reset(WinHttpOpenRequest(m_connection.get(), L"GET", target->path.c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               target->secure ? WINHTTP_FLAG_SECURE : 0));
            if (!m_request) return last_error();
            request = m_request.get();
        }
        // A redirect is handed back as its 3xx status. Following it would send the headers, token
        // included, to an address that parse_url has not checked.
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
        if (!WinHttpSendRequest(request, header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
                                static_cast<DWORD>(header_text.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(request, nullptr)) {
            return last_error();
        }
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            return last_error();
        }
        HttpReply reply{static_cast<long>(status), {}, {}};
        if (!is_success(reply.status)) return reply;  // the status says it all; its body is not read

        // An oversized body is refused before any of it is read. Without a Content-Length header,
        // as in a chunked reply, the query fails and only the limit in the loop applies.
        wchar_t length_text[32];
        DWORD length_size = sizeof length_text;
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text,
                                &length_size, WINHTTP_NO_HEADER_INDEX) &&
            _wcstoui64(length_text, nullptr, 10) > k_max_body_bytes) {
            return fail(too_large());
        }
        for (;;) {
            // WinHTTP's receive timeout applies to a single wait, so a slow trickle of data could
            // go on past the total. Shrinking it to the time left before each read prevents that.
            DWORD wait_ms = remaining_ms(deadline);
            WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait_ms, sizeof wait_ms);
            char chunk[16 * 1024];
            DWORD read = 0;
            if (!WinHttpReadData(request, chunk, sizeof chunk, &read)) {
                reply.body_error = winhttp_error(GetLastError());
                // A partial body is dropped so that nobody parses it as a whole one.
                reply.body.clear();
                return reply;
            }
            // A successful read of zero bytes marks the end of the body. It is tested before the
            // deadline, so a body already complete is kept.
            if (read == 0) return reply;
            // Tested before appending, so the stored body never exceeds the limit; one of exactly
            // k_max_body_bytes passes.
            if (reply.body.size() + read > k_max_body_bytes) return fail(too_large());
            reply.body.append(chunk, read);
            if (Clock::now() >= deadline) {
                reply.body_error = winhttp_error(ERROR_WINHTTP_TIMEOUT);
                reply.body.clear();
                return reply;
            }
        }
    }

    std::string m_url;
    std::vector<std::string> m_headers;
    HttpTimeouts m_timeouts;
    // A manual-reset event, initially unset: it stays signalled, so a thread that finishes before
    // the wait begins is not missed.
    HANDLE m_done;
    Result<HttpReply> m_result = fail("the exchange did not run");
    std::mutex m_mutex;  // the handles, against abandon() from the awaiting side
    // Declared from parent to child, because members are destroyed in reverse order.
    Internet m_session, m_connection, m_request;
    bool m_abandoned = false;
};

// Abandons the exchange when the awaiting frame goes before it has finished (a stopping runtime).
struct AbandonGuard {
    std::shared_ptr<Exchange> exchange;
    // Set only after a successful wait, so a wait that ends in an error abandons the exchange as
    // well.
    bool finished = false;
    ~AbandonGuard() {
        if (!finished) exchange->abandon();
    }
};

}  // namespace

// The arguments are taken by value because the coroutine's frame may outlive the caller's objects.
Task<Result<HttpReply>> http_get(std::string url, std::vector<std::string> headers, HttpTimeouts timeouts) {
    auto executor = co_await asio::this_coro::executor;
    auto exchange = std::make_shared<Exchange>(std::move(url), std::move(headers), timeouts);
    // object_handle closes the handle it is given and Exchange closes its own, so the two need
    // separate handles to the same event. SYNCHRONIZE is all the access a wait needs.
    HANDLE copy = nullptr;
    if (!exchange->done_event() || !DuplicateHandle(GetCurrentProcess(), exchange->done_event(), GetCurrentProcess(),
                                                    &copy, SYNCHRONIZE, FALSE, 0)) {
        co_return fail(platform::win32_error(GetLastError()));
    }
    asio::windows::object_handle done(executor, copy);
    AbandonGuard guard{exchange};
    // The thread keeps the exchange alive: it never touches the io_context.
    std::thread([exchange] { exchange->run(); }).detach();
    // as_tuple returns the error code instead of throwing. If the frame is destroyed while
    // suspended here, the guard's destructor abandons the exchange.
    auto [ec] = co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    guard.finished = true;
    co_return exchange->take_result();
}

}  // namespace korvel::sync
