#include "platform/data_folder.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace korvel::platform {
namespace {

std::filesystem::path roaming_app_data() {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
    std::filesystem::path folder = SUCCEEDED(hr) && path ? std::filesystem::path(path) : std::filesystem::path(".");
    // The buffer is the caller's to free whether or not the call succeeded.
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::filesystem::path user_data_folder() { return roaming_app_data(); }

std::filesystem::path user_config_folder() { return roaming_app_data(); }

}  // namespace korvel::platform
