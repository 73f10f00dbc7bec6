#include "autostart/desktop_entry.hpp"

namespace korvel::autostart {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string exec_value(std::string_view path) {
    // Quoted argument first, as a launcher sees it after the string value is unescaped.
    std::string argument = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
        if (c == '%') argument += '%';
        argument += c;
    }
    argument += '"';
    // Then the escapes of a string value, which a reader undoes first.
    std::string value;
    value.reserve(argument.size());
    for (char c : argument) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::string desktop_entry(std::string_view path) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Korvel POS\n"
           "Exec=" +
           exec_value(path) + "\n";
}

bool is_active_entry(std::string_view text) {
    bool seen_group = false;
    bool in_main_group = false;
    bool hidden = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            if (!seen_group && !in_main_group) return false;  // the first group must be the entry
            seen_group = true;
            continue;
        }
        if (!seen_group) return false;  // a key before any group: not a desktop entry
        if (!in_main_group) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(line.substr(0, eq)) != "Hidden") continue;
        auto value = trim(line.substr(eq + 1));
        // GLib, which most session managers use to read entries, also takes "1" as true.
        hidden = value == "true" || value == "1";
    }
    return seen_group && !hidden;
}

}  // namespace korvel::autostart
