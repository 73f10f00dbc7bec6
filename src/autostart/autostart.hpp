// Start at logon for the current user.
//   Windows: HKCU\Software\Microsoft\Windows\CurrentVersion\Run, value "KorvelPOS".
//   Linux: $XDG_CONFIG_HOME/autostart/korvel-pos.desktop.
// Blocking calls of a few registry or file operations; the desktop commands run them
// on the main thread.
// Failure texts, each followed by the system's error text: "Registry open failed: " (the
// Run key cannot be opened; on Linux the autostart folder cannot be created), "Cannot get
// exe path: ", "Registry write failed: " (the value or entry cannot be written; on Linux
// also an entry that exists but cannot be removed). Only the success lines are logged.
#pragma once

#include "runtime/expected.hpp"

namespace korvel::autostart {

// Registers (true) or removes (false) auto-start; logs "Auto-start enabled: <path>" or
// "Auto-start disabled" at INFO on success.
[[nodiscard]] Status set_autostart(bool enabled);

bool is_autostart_enabled();

}  // namespace korvel::autostart
