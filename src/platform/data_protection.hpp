// Protection of the stored cloud access token for the current user.
//   Linux: libsodium secretbox (nonce + cipher) under a random 32-byte key kept in
//          <config folder>/korvel-pos/token.key with mode 0600, created on first use.
//   Windows: DPAPI (CryptProtectData, no entropy, no prompt).
// Both store Base64 text. unprotect_token() never fails: a value that does not decode
// or does not open is taken as the token itself (a plain-text token from an older store).
#pragma once

#include "runtime/expected.hpp"

#include <string>
#include <string_view>

namespace korvel::platform {

Result<std::string> protect_token(std::string_view token);
std::string unprotect_token(std::string_view stored);

}  // namespace korvel::platform
