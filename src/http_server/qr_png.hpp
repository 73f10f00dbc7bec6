// The pairing QR code as a PNG: the text {"ip":"<local ip>","port":3977} at error
// correction level M, 4 × 4 pixels per module, no quiet zone, 8-bit grey.
#pragma once

#include "runtime/expected.hpp"

#include <string>
#include <string_view>

namespace korvel::http_server {

std::string pairing_qr_text(std::string_view local_ip);
// LAN access "key": one more member, {"ip":"<local ip>","port":3977,"key":"<device key>"}.
std::string pairing_qr_text(std::string_view local_ip, std::string_view device_key);

// PNG file bytes, or the encoder's/writer's failure.
[[nodiscard]] Result<std::string> render_qr_png(std::string_view text);
// The same, drawn once per text: the image of the last text asked for is kept, so that a
// flood of QR requests costs a copy each, not an encoding. Thread-safe.
[[nodiscard]] Result<std::string> cached_qr_png(std::string_view text);

}  // namespace korvel::http_server
