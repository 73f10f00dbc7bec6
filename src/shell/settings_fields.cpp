#include "shell/settings_fields.hpp"

namespace korvel::shell {
namespace {

constexpr std::string_view k_status = "cmd_get_status";
constexpr std::string_view k_printer_settings = "cmd_get_printer_settings";
constexpr std::string_view k_set_printer = "cmd_set_printer_config";

std::string text_member(const Json& object, const char* key, std::string fallback = "") {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

const Json& printer_config(const Json& status) {
    static const Json empty = Json::object();
    if (!status.is_object()) return empty;
    auto it = status.find("printerConfig");
    return it != status.end() && it->is_object() ? *it : empty;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<SettingField> make_fields() {
    std::vector<SettingField> fields;
    fields.push_back({201, "Printer kind", FieldKind::choice, k_status,
                      [](const Json& status) {
                          FieldState state;
                          state.value = text_member(printer_config(status), "connectionType", "network");
                          // The kinds this build prints to; the current one is always offered.
                          state.choices = {{"network", "Network (TCP)"}};
                          if (state.value != "network") state.choices.emplace_back(state.value, state.value);
                          return state;
                      },
                      k_set_printer,
                      [](Json& args, const FieldState& entered, const Json&) {
                          args["connectionType"] = entered.value.empty() ? "network" : entered.value;
                      }});
    fields.push_back({202, "Printer address", FieldKind::text, k_status,
                      [](const Json& status) {
                          FieldState state;
                          state.value = text_member(printer_config(status), "printerAddress");
                          return state;
                      },
                      k_set_printer,
                      [](Json& args, const FieldState& entered, const Json&) {
                          auto address = trimmed(entered.value);
                          args["address"] = address.empty() ? Json(nullptr) : Json(address);
                      }});
    fields.push_back({203, "Paper width", FieldKind::choice, k_status,
                      [](const Json& status) {
                          FieldState state;
                          const auto& config = printer_config(status);
                          uint64_t width = 80;
                          if (auto it = config.find("paperWidth"); it != config.end() && it->is_number_unsigned()) {
                              width = it->get<uint64_t>();
                          }
                          state.choices = {{"80", "80 mm"}, {"58", "58 mm"}};
                          state.value = std::to_string(width);
                          if (state.value != "80" && state.value != "58") {
                              state.choices.emplace_back(state.value, state.value + " mm");
                          }
                          return state;
                      },
                      k_set_printer,
                      [](Json& args, const FieldState& entered, const Json&) {
                          args["paperWidth"] = entered.value.empty() ? 80 : std::stoul(entered.value);
                      }});
    fields.push_back(
        {204, "Text encoding", FieldKind::choice, k_printer_settings,
         [](const Json& settings) {
             FieldState state;
             if (settings.is_object() && settings.contains("encodings") && settings["encodings"].is_array()) {
                 for (const auto& name : settings["encodings"]) {
                     if (name.is_string()) state.choices.emplace_back(name, name);
                 }
             }
             state.value =
                 text_member(settings, "encoding", state.choices.empty() ? "utf-8" : state.choices.front().first);
             return state;
         },
         k_set_printer,
         [](Json& args, const FieldState& entered, const Json& loaded) {
             args["encoding"] = entered.value;
             // A number set for this encoding is kept; another encoding takes its own.
             const bool same = entered.value == text_member(loaded, "encoding");
             auto number = loaded.is_object() ? loaded.value("codePageNumber", Json(nullptr)) : Json();
             args["codePageNumber"] = same && number.is_number_unsigned() ? number : Json(nullptr);
         }});
    fields.push_back(
        {205, "Status read-back", FieldKind::check, k_printer_settings,
         [](const Json& settings) {
             FieldState state;
             state.checked = settings.is_object() && settings.value("statusQuery", false);
             return state;
         },
         k_set_printer,
         [](Json& args, const FieldState& entered, const Json&) { args["statusQuery"] = entered.checked; }});
    return fields;
}

}  // namespace

const std::vector<SettingField>& setting_fields() {
    static const std::vector<SettingField> fields = make_fields();
    return fields;
}

}  // namespace korvel::shell
