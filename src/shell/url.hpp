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

}  // namespace korvel::shell
