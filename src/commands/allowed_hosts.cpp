#include "commands/allowed_hosts.hpp"

#include "commands/log_target.hpp"

#include <algorithm>
#include <cctype>

namespace korvel::commands {

std::string normalise_host_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return {};
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return {};
    }
    if (name.starts_with('.') || name.find("..") != std::string_view::npos) return {};
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

void apply_allowed_hosts(AppState& state, const std::vector<std::string>& names) {
    state.allowed_host_names.clear();
    for (const auto& name : names) {
        if (auto normal = normalise_host_name(name); !normal.empty())
            state.allowed_host_names.push_back(std::move(normal));
    }
}

Task<Result<std::string>> cmd_set_allowed_hosts(CommandContext ctx, std::vector<std::string> given) {
    std::vector<std::string> names;
    for (const auto& text : given) {
        auto name = normalise_host_name(text);
        if (name.empty()) co_return fail("'" + text + "' is not a host name");
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    if (ctx.db) {
        auto save = [db = ctx.db, names] { return db::save_allowed_host_names(db, names); };
        auto done = co_await run_blocking(ctx.runtime.blocking_pool(), std::move(save));
        if (!done) co_return fail(done.error());
        if (!*done && ctx.one_shot()) co_return fail("Allowed host names not saved: " + done->error());
    } else if (ctx.one_shot()) {
        co_return fail("Allowed host names not saved: the database is not available");
    }
    ctx.state->with([&](AppState& s) { apply_allowed_hosts(s, names); });
    log::info(k_log, "Setting changed: server.allowed_hosts");
    co_return names.empty() ? "Allowed host names cleared" : "Allowed host names saved";
}

}  // namespace korvel::commands
