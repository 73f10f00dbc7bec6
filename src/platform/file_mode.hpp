// Keeping the store's files to their user.
//   Linux: a folder 0700, a file 0600; a looser mode is tightened.
//   Windows: nothing to do: the roaming application-data folder is the user's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::platform {

enum class FileKind { folder, file };

// What was changed, as a log text ("… was 0644, now 0600"), or the failure; nothing when
// the path is missing or already private.
std::optional<std::string> keep_private(const std::filesystem::path& path, FileKind kind);

// Creates an empty file that only its user may read (Linux), so that SQLite, which takes
// the mode of its log files from the store's, never makes a readable one. Nothing when the
// file exists; failures are left to the open that follows.
void create_private_file(const std::filesystem::path& path);

// The file that holds the key of the stored token, when the platform keeps one (Linux).
std::optional<std::filesystem::path> token_key_file();

}  // namespace korvel::platform
