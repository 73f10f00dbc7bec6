// This user's local channel between copies of the program: the running copy claims it
// and answers one-line requests; one-shot commands and later starts ask it.
//   Linux: a Unix socket "korvel-pos.sock" (mode 0600) in $XDG_RUNTIME_DIR (else in the
//          config folder's "korvel-pos"), guarded by an flock on "korvel-pos.lock" beside it.
//   Windows: the named pipe "\\.\pipe\korvel-pos-<user SID>", whose security descriptor
//          admits only this user; its first instance is the claim.
// Nothing of it is reachable from the network. The handler runs on the channel's own
// thread, one request at a time; a request and its answer are one line each.
#pragma once

#include "runtime/expected.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvel::platform {

using ChannelHandler = std::function<std::string(std::string_view request)>;

class LocalChannel {
public:
    virtual ~LocalChannel() = default;  // stops listening and releases the claim
};

struct ChannelClaim {
    std::unique_ptr<LocalChannel> channel;  // set when this process holds the channel
    bool held_elsewhere = false;            // another running copy holds it
    std::string error;                      // neither: why the channel could not be made
};

[[nodiscard]] ChannelClaim claim_local_channel(ChannelHandler handler);

// Sends one request to the copy that holds the channel and returns its answer; fails
// when no copy listens or it does not answer within the time-out.
[[nodiscard]] Result<std::string> ask_local_channel(std::string_view request, std::chrono::milliseconds timeout);

}  // namespace korvel::platform
