// Start at logon for the current user.
//   Windows: HKCU\Software\Microsoft\Windows\CurrentVersion\Run, value "KorvelPOS".
//   Linux: $XDG_CONFIG_HOME/autostart/korvel-pos.desktop.
// Blocking calls of a few registry or file operations; the desktop commands run them
// on the main thread.
#pragma once

#include "runtime/expected.hpp"

namespace korvel::autostart {

// Registers (true) or removes (false) auto-start; logs "Auto-start enabled: <path>" or
// "Auto-start disabled" at INFO on success.
Status set_autostart(bool enabled);

bool is_autostart_enabled();

}  // namespace korvel::autostart
