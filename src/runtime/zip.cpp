/*
 * Builds a zip archive in memory in one pass over the entries. Each local header and its data go
 * straight to the output, while the central directory records collect in a second string, because
 * the directory must follow the last file. The end record then tells readers where the directory
 * starts.
 */
#include "runtime/zip.hpp"

#include <array>

namespace korvel::zip {
namespace {

// Low byte first on every host, as the format requires; bits above the 16th are dropped. Through
// put32, 0x04034b50 becomes 50 4B 03 04.
void put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// 1980-01-01 00:00, the earliest date the format holds: the archive depends only on its content.
constexpr uint32_t k_dos_time = 0;
// Day in bits 0-4, month in bits 5-8, years since 1980 from bit 9, so 0x21 is 1 January 1980.
constexpr uint32_t k_dos_date = (1 << 5) | 1;

}  // namespace

uint32_t crc32(std::string_view data) {
    // Built once, at the first call; C++ makes this initialisation thread-safe.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xffffffffu;
    for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xff] ^ (crc >> 8);
    // For empty data the start value and this inversion cancel out, giving 0.
    return crc ^ 0xffffffffu;
}

std::string archive(const std::vector<Entry>& entries) {
    std::string out, directory;
    for (const auto& entry : entries) {
        // Taken before anything is appended, as the directory record must point at the local
        // header's first byte.
        auto offset = static_cast<uint32_t>(out.size());
        auto crc = crc32(entry.data);
        auto size = static_cast<uint32_t>(entry.data.size());
        auto name_size = static_cast<uint32_t>(entry.name.size());
        // Local header, then the data.
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 1 << 11);  // names in UTF-8
        put16(out, 0);
        put16(out, k_dos_time);
        put16(out, k_dos_date);
        put32(out, crc);
        // Compressed, then uncompressed size: equal, since the data is stored as it is.
        put32(out, size);
        put32(out, size);
        put16(out, name_size);
        put16(out, 0);
        out += entry.name;
        out += entry.data;
        // Its central directory record.
        put32(directory, 0x02014b50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, 1 << 11);
        put16(directory, 0);
        put16(directory, k_dos_time);
        put16(directory, k_dos_date);
        put32(directory, crc);
        put32(directory, size);
        put32(directory, size);
        put16(directory, name_size);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, offset);
        directory += entry.name;
    }
    auto directory_offset = static_cast<uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Entries on this disk, then in total: the same number, as the archive is never split.
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

}  // namespace korvel::zip
