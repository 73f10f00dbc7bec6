// The windows of the GTK shell: creating them from the configuration, the navigation
// policy of a window without an address bar, and the transport of the page bridge
// (WebKit's script message handler in a script world of its own).
#include "shell/page.hpp"
#include "shell/shell_gtk.hpp"
#include "shell/url.hpp"

#include <algorithm>

namespace korvel::shell::gtk {
namespace {

// The bridge lives in a script world of its own: the message channel is registered
// there only, and the script with the per-run secret runs there only. The page's world
// gets window.korvel, which hands calls to the bridge's world as DOM events carrying text.
constexpr const char* k_bridge_world = "korvel-bridge";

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

    // The promise always resolves, with the reply text; the page's side of the bridge
    // turns an error into a rejection.
    void settle(const std::string& text) {
        GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    }
};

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

bool opens_outside(std::string_view uri) {
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
        if (uri.starts_with(prefix)) return true;
    }
    return false;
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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_origin = origin_of(uri ? uri : "").value_or("");
    w->committed_uri = uri ? uri : "";
}

// mailto: and tel: are never pages: they go to their handler, whatever frame asked.
gboolean on_navigation(WebKitPolicyDecision* decision) {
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
gboolean on_response(const Window& w, WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string_view text = uri ? uri : "";
    if (keeps_page(w, text)) return FALSE;
    if (text.starts_with("http://") || text.starts_with("https://")) open_outside(text);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

}  // namespace

// The channel and the script with the secret in the bridge's own world; the page's
// world gets only window.korvel.
void GtkShell::add_bridge(WebKitUserContentManager* content) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, k_handler_name, k_bridge_world);
    auto patterns = script_patterns(m_bridge.admitted());
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        m_world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        k_bridge_world, allow.data(), nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    WebKitUserScript* entry =
        webkit_user_script_new(m_page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(content, entry);
    webkit_user_script_unref(entry);
}

void GtkShell::create_window(const config::WindowConfig& config) {
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = std::string(config.label);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    g_signal_connect(content.get(), (std::string("script-message-with-reply-received::") + k_handler_name).c_str(),
                     G_CALLBACK(on_message), w.get());
    add_bridge(content.get());

    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content.get()));
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;  // no page opens a window inside the program
                     }),
                     nullptr);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    if (w->label == "pos") watch_pos_outage(*w);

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

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* self = w->shell;
    std::optional<std::string> message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = text ? text : "";
        g_free(text);
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto received = self->m_bridge.receive(*self, w->committed_origin, w->committed_uri, message,
                                           [pending](const std::string& text) { pending->settle(text); });
    if (!received) webkit_script_message_reply_return_error_message(reply, received.error().c_str());
    return TRUE;
}

}  // namespace korvel::shell::gtk
