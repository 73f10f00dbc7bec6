#include "autostart/autostart.hpp"

#include "platform/process.hpp"
#include "platform/reg_key.hpp"
#include "platform/windows_text.hpp"
#include "autostart/log_target.hpp"

#include <windows.h>

#include <string>

namespace korvel::autostart {
namespace {

constexpr wchar_t k_run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t k_value_name[] = L"KorvelPOS";

using platform::RegKey;

}  // namespace

Status set_autostart(bool enabled) {
    RegKey key;
    if (LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, k_run_key, 0, KEY_WRITE, key.out()); rc != ERROR_SUCCESS) {
        return fail("Registry open failed: " + platform::win32_error(rc));
    }
    if (!enabled) {
        RegDeleteValueW(key.get(), k_value_name);  // absent or not, auto-start is off
        log::info(k_log, "Auto-start disabled");
        return {};
    }
    auto exe = platform::executable_path();
    if (!exe) return fail("Cannot get exe path: " + exe.error());
    std::string path = platform::to_utf8(exe->native());
    std::wstring data = L"\"" + platform::to_wide(path) + L"\"";
    auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with the terminating NUL
    if (LSTATUS rc =
            RegSetValueExW(key.get(), k_value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
        rc != ERROR_SUCCESS) {
        return fail("Registry write failed: " + platform::win32_error(rc));
    }
    log::info(k_log, "Auto-start enabled: {}", path);
    return {};
}

bool is_autostart_enabled() {
    RegKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, k_run_key, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return false;
    DWORD type = REG_NONE;
    if (RegQueryValueExW(key.get(), k_value_name, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return false;
    // Only the type is examined, so a non-text value such as a REG_DWORD counts as off.
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace korvel::autostart
