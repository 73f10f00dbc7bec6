/*
 * Carries one-line requests and answers over a named pipe whose name and access list are both
 * built from the user's SID. Creating the pipe's single instance is the claim; a thread then
 * connects, reads, answers and disconnects on that same handle, over and over. Askers that find
 * the pipe busy retry until their time runs out. To stop, the destructor sets a flag and then
 * connects to its own pipe, so that the blocked thread wakes and sees the flag.
 */
#include "platform/local_channel.hpp"

#include "platform/windows_text.hpp"

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvel::platform {
namespace {

constexpr size_t k_max_line = 4096;

// Closes a Win32 handle at the end of its scope. Null and INVALID_HANDLE_VALUE both count as
// empty, since Win32 calls report failure with one or the other; copying is barred because two
// owners would close twice.
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) CloseHandle(m_handle);
    }
    bool valid() const { return m_handle && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// The current user's SID as text ("S-1-5-21-..."), empty when it cannot be read.
std::wstring user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    DWORD size = 0;
    // This call is expected to fail: it only reports the needed size, which stays 0 if even that
    // cannot be learned.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (!size || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    wchar_t* text = nullptr;
    // The SID pointer leads into the buffer, so the buffer must live until the conversion is done.
    // The resulting text is the system's allocation, copied before LocalFree releases it.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

std::wstring pipe_name(const std::wstring& sid) { return L"\\\\.\\pipe\\korvel-pos-" + sid; }

bool read_line(HANDLE pipe, std::string& line) {
    line.clear();
    char buffer[512];
    while (line.size() <= k_max_line) {
        DWORD count = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) || count == 0) return false;
        // The pipe is a byte stream, so a line may arrive in several pieces; they are gathered
        // until a newline shows up.
        line.append(buffer, count);
        if (auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return true;
        }
    }
    return false;
}

bool write_all(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

class PipeChannel final : public LocalChannel {
public:
    PipeChannel(HANDLE pipe, std::wstring name, ChannelHandler handler)
        : m_pipe(pipe), m_name(std::move(name)), m_handler(std::move(handler)) {
        m_thread = std::thread([this] { serve(); });
    }

    ~PipeChannel() override {
        // Must come before the wake-up connection: otherwise the thread could find the flag still
        // clear and wait on that connection as if it were a client.
        m_stopping = true;
        // Wakes the waiting ConnectNamedPipe with a connection of our own.
        Handle wake(CreateFileW(m_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        m_thread.join();
    }

private:
    void serve() {
        while (!m_stopping) {
            // A client may open the pipe between its creation and this call. ConnectNamedPipe then
            // returns false with ERROR_PIPE_CONNECTED, which is a usable connection.
            bool connected = ConnectNamedPipe(m_pipe.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            if (m_stopping) break;
            std::string request;
            if (connected && read_line(m_pipe.get(), request)) {
                (void)write_all(m_pipe.get(), m_handler(request) + "\n");
                // Disconnecting discards data the client has not read yet; the flush waits until
                // the answer has been taken.
                FlushFileBuffers(m_pipe.get());
            }
            // Frees the single instance for the next ConnectNamedPipe, also after a failed read.
            DisconnectNamedPipe(m_pipe.get());
        }
    }

    Handle m_pipe;
    std::wstring m_name;
    ChannelHandler m_handler;
    // Written by the destroying thread and read by the serving one, hence atomic.
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace

ChannelClaim claim_local_channel(ChannelHandler handler) {
    ChannelClaim claim;
    auto sid = user_sid();
    if (sid.empty()) {
        claim.error = "Cannot read the user's identity: " + win32_error(GetLastError());
        return claim;
    }
    // Protected (no inherited entries), full access for this user and nobody else.
    std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        claim.error = "Cannot make the channel's security descriptor: " + win32_error(GetLastError());
        return claim;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    auto name = pipe_name(sid);
    // The first-instance flag and the limit of 1 make creation fail while another process has this
    // pipe; the two error codes tested below are taken as that case.
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   4096, 4096, 0, &attributes);
    // Saved at once, because LocalFree may overwrite the last error.
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
            claim.held_elsewhere = true;
        } else {
            claim.error = "Cannot create the channel's pipe: " + win32_error(error);
        }
        return claim;
    }
    claim.channel = std::make_unique<PipeChannel>(pipe, std::move(name), std::move(handler));
    return claim;
}

Result<std::string> ask_local_channel(std::string_view request, std::chrono::milliseconds timeout) {
    auto sid = user_sid();
    if (sid.empty()) return fail("Cannot read the user's identity: " + win32_error(GetLastError()));
    auto name = pipe_name(sid);
    // The pipe serves one caller at a time: another may take it between the wait and the open.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    HANDLE opened = INVALID_HANDLE_VALUE;
    for (;;) {
        opened = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (opened != INVALID_HANDLE_VALUE) break;
        DWORD error = GetLastError();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Only a busy pipe is worth waiting for; with no pipe at all the call fails immediately,
        // whatever time is left.
        if (error != ERROR_PIPE_BUSY || left.count() <= 0) return fail(win32_error(error));
        // The time left is above zero here, which matters: 0 would select the pipe's default
        // time-out. The result can be ignored because the next open decides.
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
    }
    Handle pipe(opened);
    // The newline ends the request for the server, so a request containing one would be cut there.
    if (!write_all(pipe.get(), std::string(request) + "\n")) return fail(win32_error(GetLastError()));
    std::string answer;
    if (!read_line(pipe.get(), answer)) return fail("no answer from the running program");
    return answer;
}

}  // namespace korvel::platform
