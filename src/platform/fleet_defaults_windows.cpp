/*
 * Reads a fixed set of string values from one registry key into the defaults map. If the key
 * cannot be opened the map is empty; a value that is absent, of another type or empty is skipped
 * and the loop goes on.
 */
#include "platform/fleet_defaults.hpp"

#include "platform/windows_text.hpp"

#include <windows.h>

#include <cstdlib>
#include <vector>

namespace korvel::platform {

FleetDefaults read_fleet_defaults() {
    const wchar_t* subkey = L"Software\\Korvel\\Korvel POS";
#ifdef KORVEL_TEST_SWITCHES
    // Test builds only: the same values under the current user, which a test may write.
    HKEY root = std::getenv("KORVEL_TEST_DEFAULTS_IN_USER_KEY") ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
#else
    HKEY root = HKEY_LOCAL_MACHINE;
#endif
    FleetDefaults defaults;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return defaults;
    for (const wchar_t* name : {L"POS_URL", L"CLOUD_API_URL"}) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) continue;
        // The size is in bytes, and a registry string may be stored without its terminator. The
        // extra zeroed element supplies one: "ab" stored as 4 bytes gets 3 elements.
        std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &size) !=
            ERROR_SUCCESS) {
            continue;
        }
        std::string text = to_utf8(value.data());
        if (!text.empty()) defaults.insert_or_assign(to_utf8(name), std::move(text));
    }
    RegCloseKey(key);
    return defaults;
}

}  // namespace korvel::platform
