// Linux: the managed policy folders of the Chromium-based browsers, below a root folder
// ("/" for the system; tests pass a folder of their own).
//
// A browser reads every file of its folder in file-name order and, for a policy that
// several files set, keeps the value of the last one: the lists are not merged. So our
// file, named to sort last, holds the shop's entries of the same policies (copied from
// the other files at each allow) followed by ours, and removing it gives the browser the
// shop's files alone again.
#pragma once

#include "commands/browser_access.hpp"

#include <filesystem>

namespace korvel::commands::browser_access {

inline constexpr std::string_view k_policy_file_name = "zz-korvel-pos.json";

struct PolicyFolder {
    std::string browser;
    std::filesystem::path folder;  // below the root
};
std::vector<PolicyFolder> policy_folders(const std::filesystem::path& root);

[[nodiscard]] Result<std::string> allow_in(const std::filesystem::path& root, const std::string& origin);
[[nodiscard]] Result<std::string> remove_in(const std::filesystem::path& root, const std::string& origin);
[[nodiscard]] Result<std::vector<BrowserPolicyState>> status_in(const std::filesystem::path& root,
                                                                const std::string& origin);

}  // namespace korvel::commands::browser_access
