#include "commands/browser_access.hpp"
#include "commands/browser_access_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace korvel::commands::browser_access {
namespace fs = std::filesystem;
namespace {

using Lists = std::map<std::string, std::vector<std::string>, std::less<>>;

// One policy file as the browser reads it: each policy whose value is a list of strings.
Lists read_policy_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    Lists lists;
    if (!json.is_object()) return lists;  // the browser ignores a file it cannot read; so do we
    for (const auto& [name, value] : json.items()) {
        if (!value.is_array()) continue;
        std::vector<std::string> entries;
        for (const auto& entry : value) {
            if (entry.is_string()) entries.push_back(entry.get<std::string>());
        }
        lists.emplace(name, std::move(entries));
    }
    return lists;
}

// The folder's files in the order the browser reads them: file names byte by byte, hidden
// ones too (Chromium reads those), folders not.
std::vector<fs::path> policy_files(const fs::path& folder) {
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        files.insert(entry.path());
    }
    return {files.begin(), files.end()};
}

// For each policy, the value the browser takes and the file it comes from: the last file
// in name order that sets it.
struct Effective {
    Lists lists;
    std::map<std::string, fs::path, std::less<>> source;
};
Effective effective_policies(const fs::path& folder, bool with_ours) {
    Effective effective;
    for (const auto& file : policy_files(folder)) {
        if (!with_ours && file.filename() == k_policy_file_name) continue;
        for (auto& [name, list] : read_policy_file(file)) {
            effective.source[name] = file;
            effective.lists[name] = std::move(list);
        }
    }
    return effective;
}

std::vector<std::string> list_of(const Lists& lists, std::string_view name) {
    auto it = lists.find(name);
    return it == lists.end() ? std::vector<std::string>{} : it->second;
}

bool contains(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// The origins our file adds: its entries that the shop's files do not hold.
std::vector<std::string> our_origins(const fs::path& folder, const Lists& shop) {
    std::vector<std::string> ours;
    auto file = folder / k_policy_file_name;
    if (!fs::exists(file)) return ours;
    for (const auto& [name, list] : read_policy_file(file)) {
        auto shop_list = list_of(shop, name);
        for (const auto& entry : list) {
            if (!contains(shop_list, entry) && !contains(ours, entry)) ours.push_back(entry);
        }
    }
    return ours;
}

// The temporary file is made beside the policy folder, not in it: the browser would read a
// leftover one as policies.
Status write_file_atomically(const fs::path& file, const std::string& text) {
    auto temp = file.parent_path().parent_path() / ("." + file.filename().string() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Cannot write " + temp.string() + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0644) == 0;  // the browsers run as the user and must read it
    for (size_t done = 0; ok && done < text.size();) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        if (ok) err = errno;
        ::unlink(temp.c_str());
        return fail("Cannot write " + file.string() + ": " + std::strerror(err));
    }
    return {};
}

Status create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        if (fs::is_directory(built, ec)) continue;
        if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
            return fail("Cannot create " + built.string() + ": " + std::strerror(errno));
        }
        ::chmod(built.c_str(), 0755);  // a restrictive umask (sudo's) would hide it from the browser
    }
    return {};
}

// Writes our file with the shop's current lists and our origins after them, or removes
// it when no origin of ours is left.
Status write_ours(const fs::path& folder, const Lists& shop, const std::vector<std::string>& ours) {
    auto file = folder / k_policy_file_name;
    if (ours.empty()) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            return fail("Cannot remove " + file.string() + ": " + std::strerror(errno));
        }
        // Folders that only held our file go too (an empty one means nothing to a browser):
        // managed/, policies/ and the browser's own folder when nothing else is in it.
        std::error_code ec;
        if (fs::remove(folder, ec) && fs::remove(folder.parent_path(), ec))
            fs::remove(folder.parent_path().parent_path(), ec);
        return {};
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (auto name : k_policy_names) {
        auto list = list_of(shop, name);
        for (const auto& origin : ours) {
            if (!contains(list, origin)) list.push_back(origin);
        }
        json[std::string(name)] = list;
    }
    return write_file_atomically(file, json.dump(2) + "\n");
}

std::string joined_browsers(const std::vector<PolicyFolder>& folders) {
    std::string text;
    for (const auto& f : folders) text += (text.empty() ? "" : ", ") + f.browser;
    return text;
}

Status require_root(std::string_view action, PolicyScope scope) {
    if (scope != PolicyScope::automatic) {
        return fail("Browser access: --scope is for Windows; the policy folders of Linux are the machine's");
    }
    if (::geteuid() == 0) return {};
    return fail(
        "Browser access needs root: the browsers' policy folders under /etc belong to root; run: sudo "
        "korvel-pos browser-access " +
        std::string(action));
}

}  // namespace

std::vector<PolicyFolder> policy_folders(const fs::path& root) {
    return {{"Chromium", root / "etc/chromium/policies/managed"},
            {"Google Chrome", root / "etc/opt/chrome/policies/managed"},
            {"Microsoft Edge", root / "etc/opt/edge/policies/managed"}};
}

Result<std::string> allow_in(const fs::path& root, const std::string& origin) {
    auto folders = policy_folders(root);
    std::string where;
    for (const auto& [browser, folder] : folders) {
        if (auto made = create_folder(folder); !made) return fail("Browser access not allowed: " + made.error());
        auto shop = effective_policies(folder, false).lists;
        auto ours = our_origins(folder, shop);
        if (!contains(ours, origin)) ours.push_back(origin);
        if (auto written = write_ours(folder, shop, ours); !written) {
            return fail("Browser access not allowed: " + written.error());
        }
        where += "\n  " + browser + ": " + (folder / k_policy_file_name).string();
    }
    return "Browser access allowed for " + origin + " in " + joined_browsers(folders) + where +
           "\nOpen browsers apply it when they next reload their policies (chrome://policy, Reload policies).";
}

Result<std::string> remove_in(const fs::path& root, const std::string& origin) {
    auto folders = policy_folders(root);
    for (const auto& [browser, folder] : folders) {
        auto shop = effective_policies(folder, false).lists;
        auto ours = our_origins(folder, shop);
        if (!contains(ours, origin)) continue;
        std::erase(ours, origin);
        if (auto written = write_ours(folder, shop, ours); !written) {
            return fail("Browser access not removed: " + written.error());
        }
    }
    return "Browser access removed for " + origin + " from " + joined_browsers(folders) +
           "; the shop's own policy files are as they were";
}

Result<std::vector<BrowserPolicyState>> status_in(const fs::path& root, const std::string& origin) {
    std::vector<BrowserPolicyState> states;
    for (const auto& [browser, folder] : policy_folders(root)) {
        auto ours_file = folder / k_policy_file_name;
        bool have_ours = fs::exists(ours_file);
        auto effective = effective_policies(folder, true);
        EffectiveLists lists{list_of(effective.lists, "LoopbackNetworkBlockedForUrls"),
                             list_of(effective.lists, "LoopbackNetworkAllowedForUrls"),
                             list_of(effective.lists, "LocalNetworkAccessBlockedForUrls"),
                             list_of(effective.lists, "LocalNetworkAccessAllowedForUrls")};
        BrowserPolicyState state{browser, (have_ours ? ours_file : folder).string(), loopback_granted(lists, origin),
                                 ""};
        auto source_of = [&](std::string_view name) {
            auto it = effective.source.find(name);
            return it == effective.source.end() ? std::string() : it->second.filename().string();
        };
        if (!state.in_place && have_ours) {
            if (list_names(lists.loopback_blocked, origin)) {
                state.note = source_of("LoopbackNetworkBlockedForUrls") + " blocks it in LoopbackNetworkBlockedForUrls";
            } else if (list_names(lists.local_blocked, origin)) {
                state.note =
                    source_of("LocalNetworkAccessBlockedForUrls") + " blocks it in LocalNetworkAccessBlockedForUrls";
            } else {
                state.note =
                    source_of("LoopbackNetworkAllowedForUrls") + " sets LoopbackNetworkAllowedForUrls without it";
            }
        } else if (state.in_place && !have_ours) {
            auto granter = list_names(lists.loopback_allowed, origin) ? "LoopbackNetworkAllowedForUrls"
                                                                      : "LocalNetworkAccessAllowedForUrls";
            state.note = "granted by " + source_of(granter);
        } else if (have_ours) {
            // Our file carries a copy of the shop's lists; a later change of theirs needs a new copy.
            auto shop = effective_policies(folder, false).lists;
            auto file = read_policy_file(ours_file);
            auto ours = our_origins(folder, shop);
            for (auto name : k_policy_names) {
                auto expected = list_of(shop, name);
                for (const auto& o : ours) {
                    if (!contains(expected, o)) expected.push_back(o);
                }
                if (list_of(file, name) != expected) {
                    state.note = "the shop's lists changed since; run allow again to carry them";
                    break;
                }
            }
        }
        states.push_back(std::move(state));
    }
    return states;
}

std::string allow_command(const std::string& origin) {
    std::string command = "sudo korvel-pos browser-access allow";
    if (origin != default_origin()) command += " --origin " + origin;
    return command;
}

Result<std::string> allow(const std::string& origin, PolicyScope scope) {
    if (auto root = require_root("allow", scope); !root) return fail(root.error());
    return allow_in("/", origin);
}

Result<std::string> remove(const std::string& origin, PolicyScope scope) {
    if (auto root = require_root("remove", scope); !root) return fail(root.error());
    return remove_in("/", origin);
}

Result<std::vector<BrowserPolicyState>> status(const std::string& origin) { return status_in("/", origin); }

}  // namespace korvel::commands::browser_access
