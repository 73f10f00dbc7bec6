// The program's own pages under korvel://localhost: each response is built by
// serve_page(), with its own style nonce and content security policy.
#include "shell/page.hpp"
#include "shell/shell_gtk.hpp"
#include "shell/url.hpp"

#include <libsoup/soup.h>

namespace korvel::shell::gtk {
namespace {

// Frees the error when the scope ends, since finishing a request with an error does not take
// ownership of it.
struct GErrorOwner {
    GError* error = nullptr;
    ~GErrorOwner() {
        if (error) g_error_free(error);
    }
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& local_ip = *static_cast<const std::string*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<Page> page;
    // A foreign origin and a path that serve_page() does not know both leave page empty and end in
    // the same Not found error.
    if (origin_of(uri ? uri : "") == config::own_origin) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        page = serve_page(path ? path : "", local_ip);
    }
    if (!page) {
        GErrorOwner error;
        error.error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error.error);
        return;
    }
    // The body moves to the heap because WebKit reads the stream after this function has returned.
    // The bytes own it from the next statement on and delete it with their last reference.
    auto* body = new std::string(std::move(page->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference, so body stays valid for the size() call below.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy.c_str());
    // A stored copy would bring back an old nonce, which is meant for one response only.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// The callback gets its own copy of the address, because requests arrive long after this call;
// WebKit deletes the copy through the last argument.
void register_page_scheme(const std::string& local_ip) {
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), std::string(config::own_scheme).c_str(),
                                           on_scheme_request, new std::string(local_ip),
                                           [](gpointer p) { delete static_cast<std::string*>(p); });
}

}  // namespace korvel::shell::gtk
