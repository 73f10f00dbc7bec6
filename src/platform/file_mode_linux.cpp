/*
 * Tightens file modes that give group or others access, creates files that are private from their
 * first moment, and names the key file's path. Each function works on the path alone and keeps no
 * state between calls.
 */
#include "platform/file_mode.hpp"

#include "platform/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvel::platform {

std::optional<std::string> keep_private(const std::filesystem::path& path, FileKind kind) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    // Only what it should be: a link, or a folder where a file belongs, is left alone.
    if (kind == FileKind::folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return std::nullopt;
    const mode_t wanted = kind == FileKind::folder ? 0700 : 0600;
    const mode_t mode = info.st_mode & 07777;
    // The mask picks the group and other bits: 0644 & 077 is 044, so a file goes to 0600. A mode
    // of 0400 gives 0 and stays, so a stricter choice is not widened.
    if ((mode & 077) == 0) return std::nullopt;
    char modes[32];
    std::snprintf(modes, sizeof modes, "%04o, now %04o", static_cast<unsigned>(mode), static_cast<unsigned>(wanted));
    if (::chmod(path.c_str(), wanted) != 0) {
        return "Permissions of " + path.string() + " could not be tightened: " + std::strerror(errno);
    }
    return "Permissions of " + path.string() + " were " + modes + " (other accounts could read it)";
}

void create_private_file(const std::filesystem::path& path) {
    // O_EXCL makes the open fail on an existing path, leaving its content and mode untouched.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::optional<std::filesystem::path> token_key_file() { return user_config_folder() / "korvel-pos" / "token.key"; }

}  // namespace korvel::platform
