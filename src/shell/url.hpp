// URL helpers of the shell: whether a text is an absolute URL, and the origin
// (scheme://host[:port], lower case, default port dropped) that the bridge admits by.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::shell {

// The text (without leading and trailing spaces and control characters) when it is
// an absolute URL: a scheme, and for http, https, ws, wss and ftp a non-empty host
// with a valid port. nullopt otherwise.
std::optional<std::string> parse_absolute_url(std::string_view text);

// The origin of a URL with a host, such as "http://localhost:3002" for
// "http://LocalHost:3002/sale?x=1"; nullopt when the URL has no host.
std::optional<std::string> origin_of(std::string_view url);

// Whether the page bridge may be offered to pages of this origin: https origins, the
// program's own pages, and http on loopback (localhost, *.localhost, 127.0.0.0/8,
// [::1]). Plain http from the network would hand the bridge to anyone in the middle.
bool bridge_may_admit(std::string_view origin);

// A mailto: link cut down to its address, subject and body (each kept as written), so a
// page cannot add copies, attachments or other headers; nullopt when it is no mailto:
// link or holds control characters.
std::optional<std::string> plain_mailto(std::string_view uri);

}  // namespace korvel::shell
