// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/korvel-pos.desktop.
// The failure texts keep the prefixes of the Windows registry version:
//   "Registry open failed: "  the autostart folder cannot be created
//   "Cannot get exe path: "   the executable's path cannot be read
//   "Registry write failed: " the entry cannot be written, or cannot be removed (absent is fine)
#include "autostart/autostart.hpp"

#include "autostart/desktop_entry.hpp"
#include "platform/data_folder.hpp"
#include "platform/process.hpp"
#include "platform/system_error.hpp"
#include "autostart/log_target.hpp"
#include "runtime/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace korvel::autostart {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_entry_name = "korvel-pos.desktop";

fs::path autostart_folder() { return platform::user_config_folder() / "autostart"; }

// Writes through a temporary file and a rename, so that a reader never sees half an entry
// and a failed write leaves the previous entry in place.
Status write_atomically(const fs::path& file, std::string_view content) {
    std::string temp = (file.parent_path() / ".korvel-pos.desktop.XXXXXX").string();
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return platform::errno_error("");
    int err = fchmod(fd, 0644) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        else done += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return platform::errno_error("", err);
    }
    return {};
}

}  // namespace

Status set_autostart(bool enabled) {
    auto folder = autostart_folder();
    auto file = folder / k_entry_name;
    std::error_code ec;
    if (!enabled) {
        fs::remove(file, ec);  // false without an error when there is nothing to remove
        if (ec) return fail("Registry write failed: " + ec.message());
        log::info(k_log, "Auto-start disabled");
        return {};
    }
    fs::create_directories(folder, ec);
    if (ec) return fail("Registry open failed: " + ec.message());
    auto exe = platform::executable_path();
    if (!exe) return fail("Cannot get exe path: " + exe.error());
    std::string path = text::utf8_or_replacement(exe->native());
    if (auto written = write_atomically(file, desktop_entry(path)); !written) {
        return fail("Registry write failed: " + written.error());
    }
    log::info(k_log, "Auto-start enabled: {}", path);
    return {};
}

bool is_autostart_enabled() {
    auto file = autostart_folder() / k_entry_name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return false;
    return is_active_entry(text);
}

}  // namespace korvel::autostart
