// The page bridge's core, the same for every shell: which pages are admitted, the
// per-run secret, the checks of a posted message, the reply format and the scripts that
// give a page window.korvel. A shell wires only its transport: it injects the scripts,
// hands each posted message to receive() with the document that sent it, and carries the
// refusal or the reply text back to the page.
//
// Threads: main thread only, like the shell; settle is called on the main thread.
#pragma once

#include "runtime/expected.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::shell {

class Bridge {
public:
    // The program's own origins and, when not empty, the hosted POS's origin are admitted.
    explicit Bridge(std::string_view pos_origin);

    const std::vector<std::string>& admitted() const { return m_admitted; }
    bool admits(std::string_view origin) const;

    // For the bridge's own script world: posts each call with the secret on the message
    // handler named channel (web/bridge_world.js).
    std::string world_script(std::string_view channel) const;
    // For the page's world: window.korvel, without the secret (web/bridge_page.js).
    std::string page_script() const;

    // One message posted by a page: committed_origin is the origin of the document shown
    // when the call arrived, page_url its whole address, message the posted text (nullopt
    // when it was no text). A refused message returns the refusal, which the transport
    // hands back as the failure of the post; an admitted one runs the command on shell,
    // and settle receives reply_text() of its outcome, once.
    [[nodiscard]] Status receive(Shell& shell, std::string_view committed_origin, std::string_view page_url,
                                 std::optional<std::string_view> message,
                                 std::function<void(std::string)> settle) const;

    // Only for tests, which post as the bridge's world would.
    const std::string& secret() const { return m_secret; }

private:
    std::vector<std::string> m_admitted;
    std::string m_secret;
};

// The answer that settles a page's promise: {"ok": value} or {"error": text}. The page's
// side of the bridge resolves with the value or rejects with that exact text.
std::string reply_text(const Result<Json>& result);

}  // namespace korvel::shell
