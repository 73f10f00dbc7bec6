#include "platform/data_protection.hpp"
#include "platform/unique_fd.hpp"

#include "platform/data_folder.hpp"
#include "platform/system_error.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace korvel::platform {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::filesystem::path key_path() { return user_config_folder() / "korvel-pos" / "token.key"; }

using Fd = platform::UniqueFd;

// The key, or nothing when the file is missing, unreadable or not exactly a key long.
std::optional<Key> read_key(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    Key key;
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    unsigned char extra;
    if (::read(fd.get(), &extra, 1) != 0) return std::nullopt;  // longer than a key: not ours
    return key;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Status sync_folder(const std::filesystem::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return errno_error("Token key write failed: ");
    return {};
}

// Writes a fresh key to a temporary file beside the key and syncs it; the caller links
// or renames it into place.
Result<std::filesystem::path> write_temporary_key(const std::filesystem::path& path, const Key& key) {
    std::string name = (path.parent_path() / ".token.key.XXXXXX").string();
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return errno_error("Token key write failed: ");
    std::filesystem::path temporary = name;
    bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), key.data(), key.size()) && ::fsync(fd.get()) == 0;
    if (!ok) {
        int err = errno;
        ::unlink(temporary.c_str());
        return errno_error("Token key write failed: ", err);
    }
    return temporary;
}

Result<Key> load_or_create_key() {
    auto path = key_path();
    if (auto key = read_key(path)) return *key;
    std::error_code ec;
    // The key's folder holds nothing for other accounts either.
    if (std::filesystem::create_directories(path.parent_path(), ec)) ::chmod(path.parent_path().c_str(), 0700);
    if (ec) return fail("Token key folder failed: " + ec.message());
    Key key;
    crypto_secretbox_keygen(key.data());
    auto temporary = write_temporary_key(path, key);
    sodium_memzero(key.data(), key.size());
    if (!temporary) return fail(temporary.error());
    // link() never replaces: when two processes race, the loser takes the winner's key.
    int linked = ::link(temporary->c_str(), path.c_str());
    int err = errno;
    if (linked != 0 && err == EEXIST && read_key(path)) {
        ::unlink(temporary->c_str());
    } else if (linked != 0 && err == EEXIST) {
        // A damaged key (left by an older build) protects nothing that could still be
        // read: a whole new key takes its place.
        if (::rename(temporary->c_str(), path.c_str()) != 0) {
            err = errno;
            ::unlink(temporary->c_str());
            return errno_error("Token key write failed: ", err);
        }
    } else {
        ::unlink(temporary->c_str());
        if (linked != 0) return errno_error("Token key write failed: ", err);
    }
    if (auto synced = sync_folder(path.parent_path()); !synced) return fail(synced.error());
    // Whatever is in place now is the key: a racing writer's, if it came last.
    if (auto placed = read_key(path)) return *placed;
    return fail("Token key write failed: the key file cannot be read back");
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<std::string> protect_token(std::string_view token) {
    if (!sodium_ready()) return fail("Token protection failed: libsodium did not initialise");
    auto key = load_or_create_key();
    if (!key) return fail(key.error());
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
    randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(token.data()), token.size(), box.data(), key->data());
    sodium_memzero(key->data(), key->size());
    std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::optional<std::string> unprotect_token(std::string_view stored) {
    if (stored.empty()) return std::string(stored);
    std::vector<unsigned char> box(stored.size());
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(box.data(), box.size(), stored.data(), stored.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != stored.data() + stored.size() || len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::string(stored);  // not a protected token: a plain one from an older store
    }
    // Without its key a protected token is lost; its bytes are no token.
    if (!sodium_ready()) return std::nullopt;
    auto key = read_key(key_path());
    if (!key) return std::nullopt;
    std::string token(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()),
                                        box.data() + crypto_secretbox_NONCEBYTES, len - crypto_secretbox_NONCEBYTES,
                                        box.data(), key->data());
    sodium_memzero(key->data(), key->size());
    // The protected form that does not open under this key (a key replaced or damaged) is
    // a lost pairing too: its bytes must never go out as the token.
    if (rc != 0) return std::nullopt;
    return token;
}

}  // namespace korvel::platform
