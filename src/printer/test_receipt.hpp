// The test receipt of the status page's "Test print": what the program is and where it
// listens, the paper width with a ruler of its columns, and the date; in a code page also
// the page's chart (layout.hpp). Cannot fail.
#pragma once

#include "printer/code_page.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvel::printer {

struct TestReceiptInfo {
    std::string version;          // the program's version
    std::string server_address;   // LAN address and port of the print server, "192.168.1.10:3977"
    std::string printer_address;  // the printer's effective address
    std::string date;             // as it is to be printed
};

// `columns`: the receipt settings' characters per line (absent: by paper width).
std::string build_test_receipt(const TestReceiptInfo& info, uint32_t paper_width, TextEncoding encoding = {},
                               std::optional<uint32_t> columns = std::nullopt);

// Two lines numbering the columns of a line of `columns` characters: the tens, then the units.
std::pair<std::string, std::string> column_ruler(uint32_t columns);

}  // namespace korvel::printer
