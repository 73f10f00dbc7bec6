/*
 * Decides which posted messages may run a command and builds the scripts that post them. The
 * constructor fixes the admitted origins and the secret; world_script() writes both into its
 * script, and receive() later demands the same secret back. A message must pass the origin, the
 * secret and the per-page command check, in that order, before the shell runs it. The outcome
 * returns through reply_text() and settle.
 */
#include "shell/bridge.hpp"

#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/page.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvel::shell {
namespace {

// Dumping as JSON adds the quotes and escapes, so the text can stand in a script as a literal and
// cannot end it early.
std::string json_string(std::string_view text) { return Json(std::string(text)).dump(); }

std::string admitted_list(const std::vector<std::string>& admitted) {
    std::string list;
    for (const auto& origin : admitted) list += (list.empty() ? "" : ",") + json_string(origin);
    return "[" + list + "]";
}

// Replaces every placeholder of the script with its value. A placeholder that the script
// lacks is a build mistake, caught before any window opens.
std::string fill_in(std::string_view script, const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string text(script);
    for (const auto& [token, value] : values) {
        auto at = text.find(token);
        if (at == std::string::npos) throw std::logic_error("the bridge script lacks " + std::string(token));
        // The search resumes behind the inserted value, so a value that contains its own token is
        // not expanded again.
        for (; at != std::string::npos; at = text.find(token, at + value.size())) text.replace(at, token.size(), value);
    }
    return text;
}

}  // namespace

Bridge::Bridge(std::string_view pos_origin) : m_secret(fresh_nonce()) {
    m_admitted = {std::string(config::own_origin), std::string(config::own_origin_https)};
    if (!pos_origin.empty()) m_admitted.emplace_back(pos_origin);
}

// Compares whole strings: an origin with a trailing slash or another letter case is not admitted.
bool Bridge::admits(std::string_view origin) const {
    return std::find(m_admitted.begin(), m_admitted.end(), origin) != m_admitted.end();
}

std::string Bridge::world_script(std::string_view channel) const {
    return fill_in(assets::bridge_world_js, {{"KORVEL_ADMITTED_ORIGINS", admitted_list(m_admitted)},
                                             {"KORVEL_BRIDGE_CHANNEL", json_string(channel)},
                                             {"KORVEL_BRIDGE_SECRET", json_string(m_secret)}});
}

std::string Bridge::page_script() const {
    return fill_in(assets::bridge_page_js, {{"KORVEL_ADMITTED_ORIGINS", admitted_list(m_admitted)}});
}

Status Bridge::receive(Shell& shell, std::string_view committed_origin, std::string_view page_url,
                       std::optional<std::string_view> message, std::function<void(std::string)> settle) const {
    Json call;
    bool admitted = admits(committed_origin);
    // With exceptions off, malformed text yields a discarded value, which is no object and fails
    // the test below. Without an admitted origin or a text, call stays null and fails there too.
    if (admitted && message) call = Json::parse(*message, nullptr, false);
    // The order matters: contains() guards each [], which on this non-const object would insert a
    // missing key. All these failures share one answer, so the page cannot tell which test it
    // failed.
    if (!admitted || !call.is_object() || !call.contains("secret") || call["secret"] != m_secret ||
        !call.contains("name") || !call["name"].is_string()) {
        return fail("This page may not call the program's commands");
    }
    auto name = call["name"].get<std::string>();
    if (!page_may_call(page_url, name)) return fail("This page may not call this command");
    // A call without "args" reaches the command as null.
    auto args = call.contains("args") ? call["args"] : Json();
    // The callback owns settle and uses no local of this function, so it may run after receive()
    // has returned. A command that fails is reported through settle as an "error" reply, not
    // through the Status returned here.
    shell.invoke(name, args, [settle = std::move(settle)](Result<Json> result) { settle(reply_text(result)); });
    return {};
}

std::string reply_text(const Result<Json>& result) {
    Json answer = Json::object();
    if (result) {
        answer["ok"] = *result;
    } else {
        answer["error"] = result.error();
    }
    // Invalid UTF-8 in a value or error text is replaced, where the default handler would throw
    // and leave the page's call without an answer.
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvel::shell
