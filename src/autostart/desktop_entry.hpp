// The XDG desktop entry that starts the program at logon (Linux). Pure text functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::autostart {

// The Exec value that runs `path` with no arguments: the path in double quotes with the
// quoting escapes (\" \` \$ \\), "%%" for a literal percent sign, and then the escapes of
// a string value (\\ \n \t \r), so that a reader's two unescaping steps give `path` back.
std::string exec_value(std::string_view path);

// The whole entry file for `path` (UTF-8).
std::string desktop_entry(std::string_view path);

// True when `text` is a desktop entry (its first group is [Desktop Entry]) whose
// Hidden key in that group is not true.
bool is_active_entry(std::string_view text);

}  // namespace korvel::autostart
