// The receipt settings in table settings, one row per key under "receipt.": the money
// format, line width, wrapping, header and footer, and the logo both as the image file
// the shop gave (to make the dots again at another width) and as its prepared dots.
// A key not stored keeps its default, so a database of an older build prints as before.
#pragma once

#include "database/store.hpp"
#include "printer/receipt_settings.hpp"

#include <optional>
#include <string>

namespace korvel::db {

// Never fails: a missing or unreadable value leaves that setting's default.
printer::ReceiptSettings load_receipt_settings(Connection& connection);

// The logo's image file as the shop gave it, or nothing.
std::optional<std::string> load_logo_image(Connection& connection);

// Every receipt setting in one transaction; `image`: absent keeps the stored image, an
// empty text removes it, otherwise the new image file. A failure is logged at ERROR.
[[nodiscard]] Status save_receipt_settings(DbHandle db, printer::ReceiptSettings settings,
                                           std::optional<std::string> image);

}  // namespace korvel::db
