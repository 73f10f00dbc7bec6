/*
 * Lets one process at a time own a Unix socket and answer line requests on it, while other
 * processes connect and ask. The claim takes the lock first, and only then replaces the socket
 * file and hands both descriptors to a channel object. That object's thread polls, accepts and
 * answers one peer after another until its destructor wakes and joins it. The asking side uses the
 * same folder and line helpers, with a deadline on the answer.
 */
#include "platform/local_channel.hpp"
#include "platform/unique_fd.hpp"

#include "platform/data_folder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace korvel::platform {
namespace {

constexpr size_t k_max_line = 4096;

std::string errno_text(int code) { return std::system_category().message(code); }

std::filesystem::path channel_folder() {
    // An empty variable counts as unset. The claiming and the asking process must arrive at the
    // same folder, or they never meet.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
    auto folder = user_config_folder() / "korvel-pos";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0700);
    return folder;
}

using Fd = platform::UniqueFd;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The ">=" keeps room for the NUL copied below: with Linux's 108-byte sun_path, the longest
    // path is 107 bytes.
    if (path.native().size() >= sizeof(address.sun_path))
        return fail("the channel's path is too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Computed anew on each pass, so a poll interrupted by a signal does not restart the full
        // wait. The cast drops fractions: less than a millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Reads one line (without its "\n"); false on time-out, error or an over-long line.
bool read_line(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
    line.clear();
    char buffer[512];
    // The limit is tested before each receive, not after: with 4096 bytes held, one more chunk of
    // 512 is still taken, so the longest accepted line is 4607 bytes plus its newline.
    while (line.size() <= k_max_line) {
        if (!wait_ready(fd, POLLIN, deadline)) return false;
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        // Zero means the peer closed before sending a newline; the partial line counts as a
        // failure.
        if (count <= 0) return false;
        line.append(buffer, static_cast<size_t>(count));
        if (auto end = line.find('\n'); end != std::string::npos) {
            // Bytes received after the newline are dropped, so a connection carries one line each
            // way.
            line.resize(end);
            return true;
        }
    }
    return false;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
        // whole process. A send may take only part of the text, hence the loop.
        ssize_t count = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        text.remove_prefix(static_cast<size_t>(count));
    }
    return true;
}

class UnixChannel final : public LocalChannel {
public:
    UnixChannel(Fd lock, Fd listener, std::filesystem::path path, ChannelHandler handler)
        : m_lock(std::move(lock)),
          m_listener(std::move(listener)),
          m_path(std::move(path)),
          m_handler(std::move(handler)) {
        // Without the pipe the channel still runs: serve() then polls the listener alone and ends
        // when that hangs up.
        if (::pipe2(m_stop, O_CLOEXEC) != 0) m_stop[0] = m_stop[1] = -1;
        m_thread = std::thread([this] { serve(); });
    }

    ~UnixChannel() override {
        if (m_stop[1] >= 0) (void)::write(m_stop[1], "x", 1);
        ::shutdown(m_listener.get(), SHUT_RDWR);
        // Waits for a request in progress to finish. The channel must therefore not be destroyed
        // from inside its own handler, as a thread cannot join itself.
        m_thread.join();
        // The lock is still held here, so no later copy's socket is removed.
        ::unlink(m_path.c_str());
        for (int fd : m_stop) {
            if (fd >= 0) ::close(fd);
        }
    }

private:
    void serve() {
        for (;;) {
            pollfd entries[2] = {{m_listener.get(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            int ready = ::poll(entries, m_stop[0] >= 0 ? 2 : 1, -1);
            if (ready < 0 && errno == EINTR) continue;
            // The stop is tested before accept, so a connection that is pending at shutdown is not
            // served.
            if (ready < 0 || (entries[1].revents & POLLIN) || (entries[0].revents & (POLLERR | POLLHUP))) return;
            Fd peer(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            answer(peer.get());
        }
    }

    void answer(int fd) {
        // Only this user's own processes may change its settings.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != ::getuid()) {
            return;
        }
        std::string request;
        // The two seconds cover the whole line rather than each receive, so a slow sender cannot
        // stretch its turn by trickling bytes. The handler's answer must hold no newline, since
        // the asker stops reading at the first one.
        if (!read_line(fd, request, std::chrono::steady_clock::now() + std::chrono::seconds(2))) return;
        (void)write_all(fd, m_handler(request) + "\n");
    }

    // Kept only for ownership: the flock lasts as long as this descriptor is open.
    Fd m_lock;
    Fd m_listener;
    std::filesystem::path m_path;
    ChannelHandler m_handler;
    // serve() polls the read end [0], the destructor writes to [1]; -1 marks a pipe that could not
    // be made.
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

}  // namespace

ChannelClaim claim_local_channel(ChannelHandler handler) {
    ChannelClaim claim;
    auto folder = channel_folder();
    auto lock_path = folder / "korvel-pos.lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        claim.error = "Cannot open " + lock_path.string() + ": " + errno_text(errno);
        return claim;
    }
    // LOCK_NB reports a holder at once instead of waiting for it. The kernel drops the lock when
    // its process ends, so a crashed copy does not block the next claim, although the lock file
    // remains.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            claim.held_elsewhere = true;
        } else {
            claim.error = "Cannot lock " + lock_path.string() + ": " + errno_text(errno);
        }
        return claim;
    }
    auto path = folder / "korvel-pos.sock";
    auto address = socket_address(path);
    if (!address) {
        claim.error = address.error();
        return claim;
    }
    // Whoever held the lock before us is gone; its socket is stale.
    ::unlink(path.c_str());
    // The order matters: nobody can connect before listen, so the mode is already 0600 when the
    // first connection becomes possible.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
        claim.error = "Cannot listen on " + path.string() + ": " + errno_text(errno);
        return claim;
    }
    claim.channel = std::make_unique<UnixChannel>(std::move(lock), std::move(listener), path, std::move(handler));
    return claim;
}

Result<std::string> ask_local_channel(std::string_view request, std::chrono::milliseconds timeout) {
    // The clock starts before connecting, so time spent on connecting and writing shortens the
    // wait for the answer.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto address = socket_address(channel_folder() / "korvel-pos.sock");
    if (!address) return fail(address.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(errno_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return fail(errno_text(errno));
    }
    if (!write_all(fd.get(), std::string(request) + "\n")) return fail(errno_text(errno));
    std::string answer;
    if (!read_line(fd.get(), answer, deadline)) return fail("no answer from the running program");
    return answer;
}

}  // namespace korvel::platform
