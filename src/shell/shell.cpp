/*
 * Keeps the commands a page may call and runs calls against them. invoke() looks the name up in
 * m_commands, check_arguments() builds a fresh object from the declared parameters, and the
 * handler receives that object with a reply. A failed lookup, a failed check and the handler's own
 * answer leave by the same wrapped reply, which passes the first answer on to dispatch().
 */
#include "shell/shell.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel::shell {
namespace {

std::string_view expected_text(ArgType type) {
    switch (type) {
        case ArgType::string: return "a string";
        case ArgType::optional_string: return "a string or null";
        case ArgType::boolean: return "a boolean";
        case ArgType::u32: return "an integer from 0 to 4294967295";
        case ArgType::optional_boolean: return "a boolean or null";
        case ArgType::optional_u32: return "an integer from 0 to 4294967295 or null";
    }
    return "?";
}

// JSON from a page has passed through JavaScript numbers, where 80 and 80.0 are the
// same value; an integral float in range therefore counts as that integer.
std::optional<uint32_t> as_u32(const Json& value) {
    constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v <= max) return static_cast<uint32_t>(v);
    } else if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v >= 0 && static_cast<uint64_t>(v) <= max) return static_cast<uint32_t>(v);
    } else if (value.is_number_float()) {
        auto v = value.get<double>();
        // The range is tested before the cast because converting a double outside uint32_t is
        // undefined behaviour. 80.0 gives 80; 80.5, -1.0 and 4294967296.0 give nothing.
        if (std::isfinite(v) && v == std::trunc(v) && v >= 0 && v <= static_cast<double>(max)) {
            return static_cast<uint32_t>(v);
        }
    }
    return std::nullopt;
}

bool is_optional(ArgType type) {
    return type == ArgType::optional_string || type == ArgType::optional_boolean || type == ArgType::optional_u32;
}

}  // namespace

std::string_view outage_reason_name(OutageReason reason) {
    switch (reason) {
        case OutageReason::offline: return "offline";
        case OutageReason::unreachable: return "unreachable";
        case OutageReason::server_error: return "server-error";
    }
    return "unreachable";
}

// Null args count as an object without members, so a command with only optional parameters accepts
// them. Members that no parameter declares are left out of the result, and the first parameter
// that fails ends the check.
Result<Json> check_arguments(std::string_view command, const std::vector<Param>& params, const Json& args) {
    if (!args.is_null() && !args.is_object()) {
        return fail("Invalid arguments for command " + std::string(command) + ": expected a JSON object");
    }
    Json checked = Json::object();
    for (const auto& param : params) {
        const Json* value = nullptr;
        if (args.is_object()) {
            if (auto it = args.find(param.name); it != args.end()) value = &*it;
        }
        // A null counts as missing, so past this block the value is never null, even for an
        // optional type.
        if (!value || value->is_null()) {
            if (is_optional(param.type)) {
                checked[param.name] = nullptr;
                continue;
            }
            return fail("Missing argument '" + param.name + "' for command " + std::string(command));
        }
        bool ok = false;
        switch (param.type) {
            case ArgType::string: ok = value->is_string(); break;
            case ArgType::optional_string: ok = value->is_string() || value->is_null(); break;
            case ArgType::boolean:
            case ArgType::optional_boolean: ok = value->is_boolean(); break;
            case ArgType::u32:
            case ArgType::optional_u32:
                if (auto n = as_u32(*value)) {
                    // Stores the converted integer instead of the page's value, so 80.0 reaches
                    // the handler as 80; continue skips the plain copy below.
                    checked[param.name] = *n;
                    continue;
                }
                break;
        }
        if (!ok) {
            return fail("Invalid argument '" + param.name + "' for command " + std::string(command) + ": expected " +
                        std::string(expected_text(param.type)));
        }
        checked[param.name] = *value;
    }
    return checked;
}

void Shell::add_command(std::string name, std::vector<Param> params, Handler handler) {
    m_commands.insert_or_assign(std::move(name), Command{std::move(params), std::move(handler)});
}

std::vector<std::string> Shell::command_names() const {
    std::vector<std::string> names;
    for (const auto& [name, command] : m_commands) names.push_back(name);
    return names;
}

void Shell::invoke(std::string_view name, const Json& args, Reply reply) {
    // The page's promise settles on the main thread, exactly once, whichever thread answers.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    // Copies of this reply share one flag. exchange() returns the old value, so the first caller
    // sees false and goes on, and a later one sees true and stops. The lambda holds a plain this,
    // so the shell must outlive the replies it has handed out.
    Reply on_main = [this, settled, reply = std::move(reply)](Result<Json> result) {
        if (settled->exchange(true)) return;
        dispatch([reply, result = std::move(result)]() mutable { reply(std::move(result)); });
    };
    auto it = m_commands.find(name);
    if (it == m_commands.end()) {
        on_main(fail("Command " + std::string(name) + " not found"));
        return;
    }
    auto checked = check_arguments(name, it->second.params, args);
    if (!checked) {
        on_main(fail(checked.error()));
        return;
    }
    // checked ends with this call, so a handler that answers later must copy the arguments it
    // still needs.
    it->second.handler(*checked, std::move(on_main));
}

}  // namespace korvel::shell
