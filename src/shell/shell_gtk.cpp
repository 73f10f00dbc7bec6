// The GTK 3 + WebKitGTK 4.1 shell, built as a module that the program loads only in
// desktop mode. Everything here runs on the main thread; other threads reach it only
// through dispatch(), which queues on the default main context.
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/page.hpp"
#include "shell/shell.hpp"
#include "shell/tray_gtk.hpp"
#include "shell/url.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::shell {
namespace {

constexpr const char* k_handler_name = "korvel";

struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GErrorOwner {
    GError* error = nullptr;
    ~GErrorOwner() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
};

// Settles one bridge promise; owns the WebKit reply until then.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The promise always resolves, with {"ok": value} or {"error": text}; the page's
    // side of the bridge turns the error into a rejection with that exact text.
    void settle(const Result<Json>& result) {
        Json answer = Json::object();
        if (result) {
            answer["ok"] = *result;
        } else {
            answer["error"] = result.error();
        }
        auto text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
        GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    }
};

std::string json_string(std::string_view text) { return Json(std::string(text)).dump(); }

// The bridge lives in a script world of its own: the message channel is registered
// there only, and the per-run secret exists only in that world's script, so no page
// script can reach the channel or observe the secret (the page's own prototypes and
// JSON, which it may have replaced, never touch the message). The page's world gets
// window.korvel, which hands calls to the bridge's world as DOM events carrying text.
constexpr const char* k_bridge_world = "korvel-bridge";

std::string admitted_list(const std::vector<std::string>& admitted) {
    std::string list;
    for (const auto& origin : admitted) list += (list.empty() ? "" : ",") + json_string(origin);
    return list;
}

// In the bridge's world: turns a call event into a message with the secret and answers
// with a reply event. Everything it uses belongs to its own world.
std::string bridge_world_script(const std::vector<std::string>& admitted, const std::string& secret) {
    return R"js((function () {
  "use strict";
  var admitted = [)js" + admitted_list(admitted) + R"js(];
  if (admitted.indexOf(window.location.origin) < 0) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)js" +
           std::string(k_handler_name) + R"js(;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var secret = )js" + json_string(secret) + R"js(;
  function reply(id, answer) {
    document.dispatchEvent(new CustomEvent("korvel-bridge-reply", { detail: JSON.stringify({ id: id, answer: answer }) }));
  }
  document.addEventListener("korvel-bridge-call", function (event) {
    var request, call;
    try {
      request = JSON.parse(String(event.detail));
      call = JSON.parse(String(request.call));
    } catch (e) {
      return;
    }
    var id = Number(request.id);
    if (call === null || typeof call !== "object") return reply(id, JSON.stringify({ error: "Malformed call" }));
    var message = JSON.stringify({ secret: secret, name: String(call.name),
                                   args: call.args === undefined ? null : call.args });
    post(message).then(function (answer) { reply(id, String(answer)); },
                       function (e) { reply(id, JSON.stringify({ error: String(e && e.message ? e.message : e) })); });
  });
})();
)js";
}

// In the page's world: window.korvel.invoke, holding no secret. It captures what it
// needs before any page script runs.
std::string page_world_script(const std::vector<std::string>& admitted) {
    return R"js((function () {
  "use strict";
  var admitted = [)js" + admitted_list(admitted) + R"js(];
  if (admitted.indexOf(window.location.origin) < 0) return;
  var doc = document, dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  var CallEvent = CustomEvent, Promise_ = Promise, stringify = JSON.stringify, parse = JSON.parse;
  var hasOwn = Object.prototype.hasOwnProperty;
  var waiting = Object.create(null), next = 0;
  listen.call(doc, "korvel-bridge-reply", function (event) {
    var reply, answer;
    try {
      reply = parse(String(event.detail));
      answer = parse(String(reply.answer));
    } catch (e) {
      return;
    }
    var entry = waiting[reply.id];
    if (!entry) return;
    delete waiting[reply.id];
    if (hasOwn.call(answer, "error")) entry.reject(answer.error);
    else entry.resolve(answer.ok);
  });
  function invoke(name, args) {
    var text;
    try {
      text = stringify({ name: String(name), args: args === undefined ? null : args });
    } catch (e) {
      return Promise_.reject(String(e));
    }
    var id = ++next;
    return new Promise_(function (resolve, reject) {
      waiting[id] = { resolve: resolve, reject: reject };
      dispatch.call(doc, new CallEvent("korvel-bridge-call", { detail: stringify({ id: id, call: text }) }));
    });
  }
  Object.defineProperty(window, "korvel", { value: Object.freeze({ invoke: invoke }), enumerable: true });
})();
)js";
}

// Host-level patterns: WebKit matches user-script patterns without ports; the script
// itself compares the exact origin.
std::vector<std::string> script_patterns(const std::vector<std::string>& admitted) {
    std::vector<std::string> patterns;
    for (const auto& origin : admitted) {
        auto scheme_end = origin.find("://");
        auto host_begin = scheme_end + 3;
        auto host = origin.substr(host_begin);
        if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
        patterns.push_back(origin.substr(0, host_begin) + host + "/*");
    }
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return patterns;
}

GObjectPtr<GdkPixbuf> load_png(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return nullptr;
    if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return GObjectPtr<GdkPixbuf>(pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
}

bool opens_outside(std::string_view uri) {
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
        if (uri.starts_with(prefix)) return true;
    }
    return false;
}

class GtkShell;

struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The origin of the document now shown: set when a navigation commits, so a page
    // that is about to be replaced (or has been) cannot borrow its successor's rights.
    std::string committed_origin;
    // The whole address of that document: which commands a page of the own origin may
    // call depends on the page.
    std::string committed_uri;
    // The origin of the page the program itself sent this window to ("" for none).
    std::string home_origin;
};

// The POS window's state while its page cannot be loaded.
struct OutageState {
    bool active = false;
    PosOutage outage;
    // A 5xx status whose response the shell refused; names the load failure that follows.
    unsigned refused_status = 0;
    // The offline page's try in flight: settled when the POS loads or fails again.
    std::optional<Reply> pending_try;
};

bool loopback_url(std::string_view url) {
    auto origin = origin_of(url).value_or("");
    auto host = origin.substr(std::min(origin.size(), origin.find("://") + 3));
    if (host.starts_with("[")) return host.starts_with("[::1]");
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.");
}

// Hands a link to the system's handler: http(s) to the default browser, mailto: cut down
// to its address, subject and body, tel: as it is. Anything else is dropped.
void open_outside(std::string_view uri) {
    std::optional<std::string> handed;
    if (uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("tel:")) {
        handed = std::string(uri);
    } else {
        handed = plain_mailto(uri);
    }
    // A failure to find a handler leaves nothing to do: the click just has no effect.
    if (handed) g_app_info_launch_default_for_uri(handed->c_str(), nullptr, nullptr);
}

// A window without an address bar stays on its own pages: the program's pages and the
// origin the program sent it to (and that origin upgraded to https).
bool keeps_page(const Window& w, std::string_view uri) {
    auto origin = origin_of(uri);
    if (!origin) return false;
    if (*origin == config::own_origin) return true;
    if (w.home_origin.empty()) return false;
    if (*origin == w.home_origin) return true;
    return w.home_origin.starts_with("http://") && *origin == "https://" + w.home_origin.substr(7);
}

class GtkShell final : public Shell {
public:
    explicit GtkShell(ShellOptions options) : m_options(std::move(options)), m_secret(fresh_nonce()) {
        // The main thread owns the default context for the shell's whole life, so a
        // worker's g_main_context_invoke always queues instead of running GTK code itself.
        g_main_context_acquire(nullptr);
        m_admitted = {std::string(config::own_origin), std::string(config::own_origin_https)};
        if (!m_options.pos_origin.empty()) m_admitted.push_back(m_options.pos_origin);
        m_icon = load_png(assets::window_icon_png);
        if (m_icon) gtk_window_set_default_icon(m_icon.get());
        add_offline_commands();
    }

    ~GtkShell() override {
        m_tray.reset();
        for (auto& w : m_windows) {
            if (w->window) gtk_widget_destroy(w->window);
        }
        g_main_context_release(nullptr);
    }

protected:
    bool show_impl(std::string_view label) override {
        auto* w = find(label);
        if (!w) return false;
        gtk_widget_show(w->window);
        return true;
    }

    bool hide_impl(std::string_view label) override {
        auto* w = find(label);
        if (!w) return false;
        gtk_widget_hide(w->window);
        return true;
    }

    bool focus_impl(std::string_view label) override {
        auto* w = find(label);
        if (!w) return false;
        guint32 time = gtk_get_current_event_time();
        gtk_window_present_with_time(GTK_WINDOW(w->window), time ? time : GDK_CURRENT_TIME);
        return true;
    }

    bool navigate_impl(std::string_view label, const std::string& url) override {
        auto* w = find(label);
        if (!w) return false;
        // Where the program sends a window is where it stays (see keeps_page()).
        w->home_origin = origin_of(url).value_or("");
        webkit_web_view_load_uri(w->view, url.c_str());
        return true;
    }

    void dispatch_impl(std::function<void()> fn) override {
        if (std::this_thread::get_id() == m_main_thread) {
            fn();
            return;
        }
        auto* job = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    Status build_tray_impl(TrayConfig tray) override {
        if (m_tray) return fail("the tray exists already");
        auto png = assets::tray_image_png.empty() ? assets::window_icon_png : assets::tray_image_png;
        auto created = GtkTray::create(m_icon.get(), png, std::move(tray));
        if (!created) return fail(created.error());
        m_tray = std::move(*created);
        return {};
    }

    void exit_impl(int code) override {
        m_exit_code = code;
        if (m_running) gtk_main_quit();
    }

    int run_impl(std::function<void()> on_started) override {
        register_scheme();
        for (const auto& config : config::windows) create_window(config);
        if (on_started) on_started();
        m_running = true;
        gtk_main();
        m_running = false;
        return m_exit_code;
    }

private:
    Window* find(std::string_view label) {
        for (auto& w : m_windows) {
            if (w->label == label) return w.get();
        }
        return nullptr;
    }

    void register_scheme() {
        auto* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, std::string(config::own_scheme).c_str(), on_scheme_request,
                                               this, nullptr);
        // Cookies and storage of the hosted POS survive a restart.
        if (!m_options.data_dir.empty() && g_mkdir_with_parents(m_options.data_dir.c_str(), 0700) == 0) {
            auto cookies = m_options.data_dir + "/cookies.sqlite";
            auto* manager = webkit_web_context_get_cookie_manager(context);
            webkit_cookie_manager_set_persistent_storage(manager, cookies.c_str(),
                                                         WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<Page> page;
        if (origin_of(uri ? uri : "") == config::own_origin) {
            const char* path = webkit_uri_scheme_request_get_path(request);
            page = serve_page(path ? path : "", self->m_options.local_ip);
        }
        if (!page) {
            GErrorOwner error;
            error.error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
            webkit_uri_scheme_request_finish_error(request, error.error);
            return;
        }
        auto* body = new std::string(std::move(page->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // The channel and the script with the secret in the bridge's own world; the page's
    // world gets only window.korvel.
    void add_bridge(WebKitUserContentManager* content) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, k_handler_name, k_bridge_world);
        auto patterns = script_patterns(m_admitted);
        std::vector<const char*> allow;
        for (const auto& p : patterns) allow.push_back(p.c_str());
        allow.push_back(nullptr);
        auto isolated = bridge_world_script(m_admitted, m_secret);
        WebKitUserScript* bridge = webkit_user_script_new_for_world(
            isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            k_bridge_world, allow.data(), nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);
        auto page = page_world_script(m_admitted);
        WebKitUserScript* entry = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(),
                                                         nullptr);
        webkit_user_content_manager_add_script(content, entry);
        webkit_user_script_unref(entry);
    }

    void create_window(const config::WindowConfig& config) {
        auto w = std::make_unique<Window>();
        w->shell = this;
        w->label = std::string(config.label);

        GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        g_signal_connect(content.get(), (std::string("script-message-with-reply-received::") + k_handler_name).c_str(),
                         G_CALLBACK(on_message), w.get());
        add_bridge(content.get());

        w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content.get()));
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                             return nullptr;  // no page opens a window inside the program
                         }),
                         nullptr);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_page_committed), w.get());
        if (w->label == "pos") {
            g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_pos_response), w.get());
            g_signal_connect(w->view, "load-failed", G_CALLBACK(on_pos_load_failed), w.get());
        }

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* window = GTK_WINDOW(w->window);
        gtk_window_set_title(window, std::string(config.title).c_str());
        gtk_window_set_role(window, w->label.c_str());
        gtk_window_set_default_size(window, config.width, config.height);
        GdkGeometry hints{};
        if (!config.resizable) {
            // A non-resizable GtkWindow would take the page's natural height; equal
            // minimum and maximum sizes fix the window at its configured size instead.
            hints.min_width = hints.max_width = config.width;
            hints.min_height = hints.max_height = config.height;
            gtk_window_set_geometry_hints(window, nullptr, &hints,
                                          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        } else if (config.min_width > 0 || config.min_height > 0) {
            hints.min_width = config.min_width;
            hints.min_height = config.min_height;
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
        gtk_widget_show(GTK_WIDGET(w->view));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             return win->shell->close_requested(win->label) ? TRUE : FALSE;
                         }),
                         w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* win = static_cast<Window*>(data);
                             win->window = nullptr;
                             win->view = nullptr;
                         }),
                         w.get());

        auto start = std::string(config::own_origin) + "/" + std::string(config::start_page);
        webkit_web_view_load_uri(w->view, start.c_str());
        if (config.visible) gtk_widget_show(w->window);
        m_windows.push_back(std::move(w));
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto* w = static_cast<Window*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        w->committed_origin = origin_of(uri ? uri : "").value_or("");
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return on_navigation(decision);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_response(*static_cast<Window*>(data), decision);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && opens_outside(uri)) open_outside(uri);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // mailto: and tel: are never pages: they go to their handler, whatever frame asked.
    static gboolean on_navigation(WebKitPolicyDecision* decision) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view text = uri ? uri : "";
        auto scheme = text.substr(0, text.find(':'));
        if (!g_ascii_strcasecmp(std::string(scheme).c_str(), "mailto") ||
            !g_ascii_strcasecmp(std::string(scheme).c_str(), "tel")) {
            if (webkit_navigation_action_is_user_gesture(action)) open_outside(text);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // The top document of a window may come only from its own origins; another http(s)
    // page opens in the default browser instead (a window with no address bar would
    // invite phishing of staff logins). Frames inside the page are the page's business.
    static gboolean on_response(const Window& w, WebKitPolicyDecision* decision) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::string_view text = uri ? uri : "";
        if (keeps_page(w, text)) return FALSE;
        if (text.starts_with("http://") || text.starts_with("https://")) open_outside(text);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* w = static_cast<Window*>(data);
        auto* self = w->shell;
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        bool admitted = std::find(self->m_admitted.begin(), self->m_admitted.end(), w->committed_origin) !=
                        self->m_admitted.end();
        Json message;
        if (admitted && jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            message = Json::parse(text ? text : "", nullptr, false);
            g_free(text);
        }
        if (!admitted || !message.is_object() || !message.contains("secret") ||
            message["secret"] != self->m_secret || !message.contains("name") || !message["name"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "This page may not call the program's commands");
            return TRUE;
        }
        if (!page_may_call(w->committed_uri, message["name"].get<std::string>())) {
            webkit_script_message_reply_return_error_message(reply, "This page may not call this command");
            return TRUE;
        }
        auto args = message.contains("args") ? message["args"] : Json();
        self->invoke(message["name"].get<std::string>(), args,
                     [pending](Result<Json> result) { pending->settle(result); });
        return TRUE;
    }

    // --- The POS window's offline page ------------------------------------------------

    void add_offline_commands() {
        add_command(std::string(k_cmd_get_pos_outage), {}, [this](const Json&, Reply reply) {
            if (!m_outage.active) {
                reply(Json(nullptr));
                return;
            }
            Json outage = Json::object();
            outage["reason"] = outage_reason_name(m_outage.outage.reason);
            outage["posUrl"] = m_outage.outage.url;
            outage["detail"] = m_outage.outage.detail;
            reply(std::move(outage));
        });
        // Loads the failed address again; answers once the POS has loaded (the offline
        // page is gone by then) or the try has failed (the offline page stays).
        add_command(std::string(k_cmd_retry_pos), {}, [this](const Json&, Reply reply) {
            auto* w = find("pos");
            if (!w || !w->view || !m_outage.active) {
                reply(Json(nullptr));
                return;
            }
            if (m_outage.pending_try) (*m_outage.pending_try)(fail("A newer try took over"));
            m_outage.pending_try = std::move(reply);
            webkit_web_view_load_uri(w->view, m_outage.outage.url.c_str());
        });
    }

    static void on_page_committed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto* w = static_cast<Window*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        w->committed_uri = uri ? uri : "";
        auto& outage = w->shell->m_outage;
        if (w->label != "pos" || !outage.active || w->committed_uri == k_offline_page_url) return;
        outage.active = false;
        if (outage.pending_try) {
            (*outage.pending_try)(Json(nullptr));
            outage.pending_try.reset();
        }
        w->shell->pos_outage_ended();
    }

    // A 5xx answer for the POS window's document is refused before it is shown: the
    // offline page says what happened and tries again, where the server's error page
    // would stay.
    static gboolean on_pos_response(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
        auto* response = webkit_response_policy_decision_get_response(response_decision);
        guint status = webkit_uri_response_get_status_code(response);
        if (status < 500 || status > 599) return FALSE;
        static_cast<Window*>(data)->shell->m_outage.refused_status = status;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_pos_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                       gpointer data) {
        auto* w = static_cast<Window*>(data);
        auto* self = w->shell;
        auto& state = self->m_outage;
        unsigned refused = std::exchange(state.refused_status, 0);
        // A newer navigation took over, or a download or a navigation policy ended the load.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
        bool interrupted = g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
        if (interrupted && !refused) return FALSE;
        std::string uri = failing_uri ? failing_uri : "";
        // Only the hosted POS's addresses; the program's own pages do not fail this way.
        if (!uri.starts_with("http://") && !uri.starts_with("https://")) return FALSE;

        PosOutage outage;
        outage.url = uri;
        if (refused) {
            outage.reason = OutageReason::server_error;
            outage.detail = "The server answered with status " + std::to_string(refused);
        } else {
            auto* monitor = g_network_monitor_get_default();
            outage.reason = !g_network_monitor_get_network_available(monitor) && !loopback_url(uri)
                                ? OutageReason::offline
                                : OutageReason::unreachable;
            outage.detail = error && error->message ? error->message : "The page did not load";
        }
        state.outage = std::move(outage);
        if (!state.active) {
            state.active = true;
            self->pos_outage_began(state.outage);
        }
        if (state.pending_try) {
            (*state.pending_try)(fail(state.outage.detail));
            state.pending_try.reset();
        }
        // The offline page stays as it is while it tries; otherwise it replaces the
        // engine's error page, once the failed load has been wound up.
        if (w->committed_uri != k_offline_page_url) {
            g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer view) -> gboolean {
                webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(k_offline_page_url).c_str());
                return G_SOURCE_REMOVE;
            }, g_object_ref(view), g_object_unref);
        }
        return TRUE;
    }

    // --- end of the offline page ----------------------------------------------------

    ShellOptions m_options;
    std::string m_secret;
    std::vector<std::string> m_admitted;
    std::thread::id m_main_thread = std::this_thread::get_id();
    GObjectPtr<GdkPixbuf> m_icon;
    std::vector<std::unique_ptr<Window>> m_windows;
    std::unique_ptr<GtkTray> m_tray;
    OutageState m_outage;
    bool m_running = false;
    int m_exit_code = 0;
};

}  // namespace
}  // namespace korvel::shell

// The module's one entry point, looked up by the loader.
extern "C" __attribute__((visibility("default"))) korvel::shell::Shell* korvel_create_gtk_shell(
    const korvel::shell::ShellOptions* options, std::string* error) {
    g_set_prgname(std::string(korvel::shell::config::package_name).c_str());
    g_set_application_name(std::string(korvel::shell::config::product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        if (error) *error = "cannot open the display";
        return nullptr;
    }
    try {
        return new korvel::shell::GtkShell(*options);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return nullptr;
    }
}
