// Protection of the stored cloud access token for the current user.
//   Linux: libsodium secretbox (nonce + cipher) under a random 32-byte key kept in
//          <config folder>/korvel-pos/token.key with mode 0600, created on first use
//          atomically (a temporary file, synced, then linked into place), so that a
//          power cut never leaves an empty or partial key behind.
//   Windows: DPAPI (CryptProtectData, no entropy, no prompt).
// Both store Base64 text. unprotect_token() takes a value that is not a protected token
// as the token itself (a plain-text token from an older store). A protected token whose
// key is gone gives nothing: the pairing is lost, and the protected bytes must never be
// used as the token. Linux: the key file missing, short or unreadable, or a value of the
// protected form (Base64 of at least a nonce and a tag) that does not open under the key.
// Windows: a DPAPI blob that does not unprotect.
#pragma once

#include "runtime/expected.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

[[nodiscard]] Result<std::string> protect_token(std::string_view token);
std::optional<std::string> unprotect_token(std::string_view stored);

}  // namespace korvel::platform
