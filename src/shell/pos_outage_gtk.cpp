// The POS window's offline page: when the hosted POS cannot be loaded, the window shows
// the program's offline page, which reads the outage and tries again through its own
// commands; the outage ends when a page of the POS has loaded again.
#include "shell/page.hpp"
#include "shell/shell_gtk.hpp"
#include "shell/url.hpp"

#include <algorithm>
#include <utility>

namespace korvel::shell::gtk {
namespace {

bool loopback_url(std::string_view url) {
    auto origin = origin_of(url).value_or("");
    auto host = origin.substr(std::min(origin.size(), origin.find("://") + 3));
    if (host.starts_with("[")) return host.starts_with("[::1]");
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.");
}

}  // namespace

void GtkShell::add_offline_commands() {
    add_command(std::string(k_cmd_get_pos_outage), args(), [this](Reply reply) {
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
    add_command(std::string(k_cmd_retry_pos), args(), [this](Reply reply) {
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

void GtkShell::watch_pos_outage(Window& w) {
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_pos_committed), &w);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_pos_response), &w);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(on_pos_load_failed), &w);
}

// After the window's own handler has recorded the committed address (see window_gtk.cpp).
void GtkShell::on_pos_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<Window*>(data);
    auto& outage = w->shell->m_outage;
    if (!outage.active || w->committed_uri == k_offline_page_url) return;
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
gboolean GtkShell::on_pos_response(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

gboolean GtkShell::on_pos_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                      gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* self = w->shell;
    auto& state = self->m_outage;
    unsigned refused = std::exchange(state.refused_status, 0);
    // A newer navigation took over, or a download or a navigation policy ended the load.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    bool interrupted =
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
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
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer view) -> gboolean {
                webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(k_offline_page_url).c_str());
                return G_SOURCE_REMOVE;
            },
            g_object_ref(view), g_object_unref);
    }
    return TRUE;
}

}  // namespace korvel::shell::gtk
