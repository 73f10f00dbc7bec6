#include "platform/data_protection.hpp"

#include "platform/data_folder.hpp"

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

std::string errno_text(int err) { return std::strerror(err); }

std::optional<Key> read_key(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Key key;
    ssize_t got = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (got != static_cast<ssize_t>(key.size())) return std::nullopt;
    return key;
}

Result<Key> load_or_create_key() {
    auto path = key_path();
    if (auto key = read_key(path)) return *key;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("Token key folder failed: " + ec.message());
    Key key;
    crypto_secretbox_keygen(key.data());
    // O_EXCL: when two processes race, the loser reads the winner's key.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST) {
            if (auto existing = read_key(path)) return *existing;
        }
        return fail("Token key write failed: " + errno_text(err));
    }
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ok = (::fsync(fd) == 0) && ok;
    ::close(fd);
    if (!ok) {
        std::filesystem::remove(path, ec);
        return fail("Token key write failed: " + errno_text(errno));
    }
    return key;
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
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                          token.size(), box.data(), key->data());
    sodium_memzero(key->data(), key->size());
    std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string unprotect_token(std::string_view stored) {
    if (!sodium_ready() || stored.empty()) return std::string(stored);
    std::vector<unsigned char> box(stored.size());
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(box.data(), box.size(), stored.data(), stored.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != stored.data() + stored.size() || len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::string(stored);
    }
    auto key = read_key(key_path());
    if (!key) return std::string(stored);
    std::string token(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()),
                                        box.data() + crypto_secretbox_NONCEBYTES, len - crypto_secretbox_NONCEBYTES,
                                        box.data(), key->data());
    sodium_memzero(key->data(), key->size());
    if (rc != 0) return std::string(stored);
    return token;
}

}  // namespace korvel::platform
