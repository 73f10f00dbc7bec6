// A zip archive of whole files, stored without compression (method 0): enough for a
// support file of text logs, readable by every unzip tool. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::zip {

struct Entry {
    std::string name;  // with "/" between folders
    std::string data;
};

// CRC-32 of the zip format (IEEE 802.3, reflected).
uint32_t crc32(std::string_view data);

// The archive's bytes. Sizes above 4 GiB are not supported (no zip64).
std::string archive(const std::vector<Entry>& entries);

}  // namespace korvel::zip
