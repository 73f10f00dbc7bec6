#include "sync/http_client.hpp"

#include "sync/curl_library.hpp"
#include "sync/http_rules.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>
#include <utility>

namespace korvel::sync {
namespace {

using error_code = boost::system::error_code;
using Completion = asio::any_completion_handler<void(Result<HttpReply>)>;

// libcurl's functions; reached only after http_get has loaded them.
const CurlApi& curl() { return **curl_library(); }

void init_curl_once() {
    static const CURLcode initialised = curl().global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};

// Refuses what libcurl would otherwise guess at: a URL without a scheme, or one whose
// scheme is not http or https.
Status check_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlCleanup> parsed(curl().url());
    if (!parsed) return fail("out of memory");
    if (CURLUcode rc = curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return fail("invalid URL '" + url + "': " + curl().url_strerror(rc));
    }
    char* scheme = nullptr;
    if (curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return fail("invalid URL '" + url + "'");
    std::string text = scheme;
    curl().free(scheme);
    std::string name;
    if (text == "http") {
        char* host = nullptr;
        if (curl().url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
            return fail("invalid URL '" + url + "'");
        name = host;
        curl().free(host);
    }
    return check_scheme(url, text, name);
}

// One GET. Lives in shared ownership: every pending socket wait and the timer hold a
// reference, so the transfer ends when its last handler has run (or been dropped by a
// stopping io_context). Everything that touches curl runs on m_strand.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    // `caller` is the executor of the awaiting coroutine, where the result is delivered.
    explicit Transfer(const asio::any_io_executor& caller)
        : m_caller(caller), m_strand(asio::make_strand(caller)), m_timer(m_strand) {}

    ~Transfer() {
        // curl announces the removal of its sockets; no new waits may start now.
        m_closing = true;
        if (m_added) curl().multi_remove_handle(m_multi.get(), m_easy.get());
        m_watches.clear();
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Status configure(const std::string& url, const std::vector<std::string>& headers, const HttpTimeouts& timeouts) {
        if (auto ok = check_url(url); !ok) return ok;
        for (const auto& line : headers) {
            if (!is_clean_header_line(line)) return fail("a request header holds characters not allowed in HTTP");
            curl_slist* grown = curl().slist_append(m_headers.get(), line.c_str());
            if (!grown) return fail("out of memory");
            (void)m_headers.release();
            m_headers.reset(grown);
        }
        m_multi.reset(curl().multi_init());
        m_easy.reset(curl().easy_init());
        if (!m_multi || !m_easy) return fail("cannot create an HTTP transfer");

        CURL* easy = m_easy.get();
        m_error[0] = '\0';
        curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error);
        curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl().easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers.get());
        curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
        curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // A declared length over the cap ends the transfer before any of the body is read.
        curl().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(k_max_body_bytes));

        CURLM* multi = m_multi.get();
        curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
        curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
        curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        return {};
    }

    void start(Completion done) {
        // Boost 1.81's move assignment of any_completion_handler wraps the handler in
        // itself without end; swap does not.
        m_done_handler.swap(done);
        asio::dispatch(m_strand, [self = shared_from_this()] {
            // Adding the handle arms the timer, which starts the exchange.
            if (CURLMcode rc = curl().multi_add_handle(self->m_multi.get(), self->m_easy.get()); rc != CURLM_OK) {
                self->finish(fail(curl().multi_strerror(rc)));
                return;
            }
            self->m_added = true;
        });
    }

private:
    // A socket of curl's, watched through Asio without taking it over: the descriptor
    // is released, never closed, when curl drops it.
    struct Watch {
        Watch(const asio::any_io_executor& executor, curl_socket_t fd) : socket(executor), fd(fd) {}
        ~Watch() { forget(); }
        void forget() {
            error_code ignored;
            if (socket.is_open()) (void)socket.release(ignored);
            removed = true;
        }

        asio::ip::tcp::socket socket;
        curl_socket_t fd;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool reading = false, writing = false, removed = false;
    };

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        return static_cast<Transfer*>(self)->watch(fd, what);
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        static_cast<Transfer*>(self)->schedule(timeout_ms);
        return 0;
    }

    // Called per header line; an empty line ends a header block. Interim (1xx) blocks
    // are passed over: the reply is the first final status.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::string_view line(data, size * count);
        if (line != "\r\n" && line != "\n") return size * count;
        long status = 0;
        curl().easy_getinfo(transfer->m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return size * count;
        transfer->m_status = status;
        if (!is_success(status)) return 0;  // the status says it all; its body is not read
        return size * count;
    }

    // Only a 2xx reply gets this far: on_header stops the others.
    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        if (transfer->m_body.size() + size * count > k_max_body_bytes) {
            transfer->m_too_large = true;
            return 0;  // ends the transfer
        }
        transfer->m_body.append(data, size * count);
        return size * count;
    }

    int watch(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (auto found = m_watches.find(fd); found != m_watches.end()) {
                found->second->forget();  // cancels its pending waits
                m_watches.erase(found);
            }
            return 0;
        }
        if (m_closing) return 0;
        auto& watch = m_watches[fd];
        if (!watch) {
            watch = std::make_shared<Watch>(m_strand, fd);
            error_code ec;
            watch->socket.assign(asio::ip::tcp::v4(), fd, ec);
            if (ec) {
                m_watches.erase(fd);
                m_watch_error = "cannot watch a socket: " + ec.message();
                return -1;
            }
        }
        watch->wanted = what;
        arm(watch);
        return 0;
    }

    void arm(const std::shared_ptr<Watch>& watch) {
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            watch->socket.async_wait(asio::ip::tcp::socket::wait_read,
                                     [self = shared_from_this(), watch](error_code ec) {
                                         watch->reading = false;
                                         self->on_ready(watch, CURL_POLL_IN, ec);
                                     });
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            watch->socket.async_wait(asio::ip::tcp::socket::wait_write,
                                     [self = shared_from_this(), watch](error_code ec) {
                                         watch->writing = false;
                                         self->on_ready(watch, CURL_POLL_OUT, ec);
                                     });
        }
    }

    void on_ready(const std::shared_ptr<Watch>& watch, int direction, error_code ec) {
        if (m_finished || watch->removed || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Not re-armed: curl decides what the error means, and the time-out ends it otherwise.
            act(watch->fd, CURL_CSELECT_ERR);
            return;
        }
        // A wait left over from an earlier interest: curl no longer wants this direction.
        if (!(watch->wanted & direction)) return;
        act(watch->fd, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (!m_finished && !watch->removed) arm(watch);
    }

    void schedule(long timeout_ms) {
        if (m_closing) return;
        if (timeout_ms < 0) {
            m_timer.cancel();
            return;
        }
        m_timer.expires_after(std::chrono::milliseconds(timeout_ms));
        m_timer.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->m_finished) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        if (CURLMcode rc = curl().multi_socket_action(m_multi.get(), fd, events, &running); rc != CURLM_OK) {
            finish(fail(m_watch_error.empty() ? curl().multi_strerror(rc) : m_watch_error));
            return;
        }
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(m_multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                complete(message->data.result);
                return;
            }
        }
    }

    void complete(CURLcode code) {
        std::string error;
        if (code != CURLE_OK) error = m_error[0] ? std::string(m_error) : std::string(curl().easy_strerror(code));
        if (m_too_large || code == CURLE_FILESIZE_EXCEEDED) {
            finish(fail("the reply body is larger than " + std::to_string(k_max_body_bytes / (1024 * 1024)) + " MiB"));
        } else if (m_status == 0) {
            finish(fail(code != CURLE_OK ? std::move(error) : std::string("the reply had no header")));
        } else if (!is_success(m_status)) {
            finish(HttpReply{m_status, {}, {}});
        } else if (code != CURLE_OK) {
            finish(HttpReply{m_status, {}, std::move(error)});
        } else {
            finish(HttpReply{m_status, std::move(m_body), {}});
        }
    }

    void finish(Result<HttpReply> result) {
        if (m_finished) return;
        m_finished = true;
        m_timer.cancel();
        if (m_added) {
            curl().multi_remove_handle(m_multi.get(), m_easy.get());
            m_added = false;
        }
        asio::post(m_caller, [done = std::move(m_done_handler), result = std::move(result)]() mutable {
            std::move(done)(std::move(result));
        });
    }

    asio::any_io_executor m_caller;
    asio::any_io_executor m_strand;
    asio::steady_timer m_timer;
    std::unique_ptr<curl_slist, SlistFree> m_headers;
    std::unique_ptr<CURLM, MultiCleanup> m_multi;
    std::unique_ptr<CURL, EasyCleanup> m_easy;  // removed from m_multi before either is cleaned up
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> m_watches;
    Completion m_done_handler;
    std::string m_body;
    std::string m_watch_error;
    char m_error[CURL_ERROR_SIZE];
    long m_status = 0;  // the final status, once its header block has ended
    bool m_added = false, m_finished = false, m_closing = false;
    bool m_too_large = false;  // the body passed k_max_body_bytes
};

}  // namespace

Task<Result<HttpReply>> http_get(std::string url, std::vector<std::string> headers, HttpTimeouts timeouts) {
    if (auto loaded = curl_library(); !loaded) co_return fail(loaded.error());
    init_curl_once();
    auto executor = co_await asio::this_coro::executor;
    auto transfer = std::make_shared<Transfer>(executor);
    if (auto ok = transfer->configure(url, headers, timeouts); !ok) co_return fail(ok.error());
    // Only the pending waits own the transfer from here on; this frame keeps no
    // reference, so a stopped runtime frees both.
    // The initiation lives as long as the wait: it hands its reference on, or the
    // transfer (which holds the handler) would keep itself alive.
    auto initiation = [transfer = std::move(transfer)](auto handler) mutable {
        auto owner = std::move(transfer);
        owner->start(std::move(handler));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<HttpReply>)>(
        std::move(initiation), asio::use_awaitable);
}

}  // namespace korvel::sync
