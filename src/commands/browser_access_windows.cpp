#include "commands/browser_access.hpp"
#include "platform/reg_key.hpp"
#include "platform/windows_text.hpp"

#include <windows.h>

#include <algorithm>
#include <optional>

namespace korvel::commands::browser_access {
namespace {

// The browsers' policy keys: the same path under HKCU (the user's, no administrator
// needed) and HKLM (the machine's). Both browsers read both; for one policy set in both
// the machine's value wins whole (lists of different scopes are not merged).
struct Browser {
    std::string name;
    std::wstring key;
    std::string key_text;
};
const std::vector<Browser>& browsers() {
    static const std::vector<Browser> list = {
        {"Google Chrome", L"Software\\Policies\\Google\\Chrome", "Software\\Policies\\Google\\Chrome"},
        {"Microsoft Edge", L"Software\\Policies\\Microsoft\\Edge", "Software\\Policies\\Microsoft\\Edge"}};
    return list;
}

using platform::RegKey;

struct Scope {
    HKEY root;
    std::string name;  // "HKCU" or "HKLM"
};
const Scope k_user{HKEY_CURRENT_USER, "HKCU"};
const Scope k_machine{HKEY_LOCAL_MACHINE, "HKLM"};

// An administrator's change covers every user of the till; anyone else's their own.
bool elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    bool yes = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
               elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return yes;
}
const Scope& writing_scope(PolicyScope scope = PolicyScope::automatic) {
    if (scope == PolicyScope::automatic) return elevated() ? k_machine : k_user;
    return scope == PolicyScope::machine ? k_machine : k_user;
}

// Deletes a key that holds nothing (no values, no subkeys); true when it is gone.
bool delete_if_empty(HKEY root, const std::wstring& path) {
    RegKey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return true;
    DWORD subkeys = 0, values = 0;
    if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS ||
        subkeys != 0 || values != 0) {
        return false;
    }
    return RegDeleteKeyW(root, path.c_str()) == ERROR_SUCCESS;
}

std::wstring policy_key(const Browser& browser, std::string_view policy) {
    return browser.key + L"\\" + platform::to_wide(policy);
}

// A list policy as the browsers read it: the values "1", "2", ... up to the first gap.
std::vector<std::string> read_list(const Scope& scope, const std::wstring& key_path) {
    std::vector<std::string> list;
    RegKey key;
    if (RegOpenKeyExW(scope.root, key_path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return list;
    for (int i = 1;; ++i) {
        auto name = std::to_wstring(i);
        DWORD type = 0, bytes = 0;
        if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
            type != REG_SZ) {
            break;
        }
        std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) !=
            ERROR_SUCCESS) {
            break;
        }
        data.resize(wcsnlen(data.c_str(), data.size()));
        list.push_back(platform::to_utf8(data));
    }
    return list;
}

// Writes the list back as "1".."N" (no gap, or the browsers would stop reading there);
// an empty list takes the key away when nothing else is in it.
Status write_list(const Scope& scope, const std::wstring& key_path, size_t old_size,
                  const std::vector<std::string>& list) {
    RegKey key;
    if (LSTATUS rc = RegCreateKeyExW(scope.root, key_path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                     key.out(), nullptr);
        rc != ERROR_SUCCESS) {
        return fail("Registry open failed: " + platform::win32_error(rc));
    }
    for (size_t i = 0; i < list.size(); ++i) {
        auto name = std::to_wstring(i + 1);
        auto data = platform::to_wide(list[i]);
        auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
        if (LSTATUS rc =
                RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
            rc != ERROR_SUCCESS) {
            return fail("Registry write failed: " + platform::win32_error(rc));
        }
    }
    for (size_t i = list.size(); i < old_size; ++i) RegDeleteValueW(key.get(), std::to_wstring(i + 1).c_str());
    if (list.empty() && delete_if_empty(scope.root, key_path)) {
        // The browser's key and its maker's go too when ours was all they held, as before allow.
        auto browser = key_path.substr(0, key_path.rfind(L'\\'));
        if (delete_if_empty(scope.root, browser)) delete_if_empty(scope.root, browser.substr(0, browser.rfind(L'\\')));
    }
    return {};
}

std::string where(const Scope& scope, const Browser& browser) { return scope.name + "\\" + browser.key_text; }

std::string joined_browsers() {
    std::string text;
    for (const auto& b : browsers()) text += (text.empty() ? "" : ", ") + b.name;
    return text;
}

}  // namespace

std::string allow_command(const std::string& origin) {
    std::string command = "korvel-pos browser-access allow";
    if (origin != default_origin()) command += " --origin " + origin;
    return command;
}

Result<std::string> allow(const std::string& origin, PolicyScope which) {
    const auto& scope = writing_scope(which);
    std::string lines;
    for (const auto& browser : browsers()) {
        for (auto policy : k_policy_names) {
            auto key = policy_key(browser, policy);
            auto list = read_list(scope, key);
            if (std::find(list.begin(), list.end(), origin) != list.end()) continue;
            auto old_size = list.size();
            list.push_back(origin);
            if (auto written = write_list(scope, key, old_size, list); !written) {
                return fail("Browser access not allowed: " + written.error());
            }
        }
        lines += "\n  " + browser.name + ": " + where(scope, browser);
    }
    return "Browser access allowed for " + origin + " in " + joined_browsers() + lines +
           "\nOpen browsers apply it when they next reload their policies (edge://policy or chrome://policy, "
           "Reload policies).";
}

Result<std::string> remove(const std::string& origin, PolicyScope which) {
    const auto& scope = writing_scope(which);
    for (const auto& browser : browsers()) {
        for (auto policy : k_policy_names) {
            auto key = policy_key(browser, policy);
            auto list = read_list(scope, key);
            auto old_size = list.size();
            std::erase(list, origin);
            if (list.size() == old_size) continue;
            if (auto written = write_list(scope, key, old_size, list); !written) {
                return fail("Browser access not removed: " + written.error());
            }
        }
    }
    return "Browser access removed for " + origin + " from " + joined_browsers() + " (" + scope.name +
           "); the shop's own entries are as they were";
}

Result<std::vector<BrowserPolicyState>> status(const std::string& origin) {
    std::vector<BrowserPolicyState> states;
    for (const auto& browser : browsers()) {
        // Per policy the machine's list when it has one, else the user's: what the browser takes.
        std::vector<std::string> decided_by;
        auto effective = [&](std::string_view policy) {
            auto key = policy_key(browser, policy);
            auto machine = read_list(k_machine, key);
            if (!machine.empty()) {
                decided_by.push_back(std::string(policy));
                return machine;
            }
            return read_list(k_user, key);
        };
        EffectiveLists lists{effective("LoopbackNetworkBlockedForUrls"), effective("LoopbackNetworkAllowedForUrls"),
                             effective("LocalNetworkAccessBlockedForUrls"),
                             effective("LocalNetworkAccessAllowedForUrls")};
        BrowserPolicyState state{browser.name, where(writing_scope(), browser), loopback_granted(lists, origin), ""};
        if (!state.in_place && !decided_by.empty() && &writing_scope() == &k_user) {
            state.note =
                "the machine's " + decided_by.front() + " (HKLM) wins over the user's; run it as administrator";
        }
        states.push_back(std::move(state));
    }
    return states;
}

}  // namespace korvel::commands::browser_access
