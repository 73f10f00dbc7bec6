/*
 * Fulfils the interface with no-ops: no path is touched and no key file is named.
 */
#include "platform/file_mode.hpp"

namespace korvel::platform {

std::optional<std::string> keep_private(const std::filesystem::path&, FileKind) { return std::nullopt; }

void create_private_file(const std::filesystem::path&) {}

std::optional<std::filesystem::path> token_key_file() { return std::nullopt; }

}  // namespace korvel::platform
