#include "runtime/zip.hpp"

#include <gtest/gtest.h>

namespace korvel::zip {
namespace {

uint32_t read32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

TEST(Zip, Crc32OfTheCheckString) {
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

TEST(Zip, EntriesAreStoredWhole) {
    auto bytes = archive({{"a.txt", "hello"}, {"logs/b.log", std::string(3, '\0')}});
    // Local header of the first entry, its name and its data, uncompressed.
    EXPECT_EQ(read32(bytes, 0), 0x04034b50u);
    EXPECT_EQ(read32(bytes, 14), crc32("hello"));
    EXPECT_EQ(bytes.substr(30, 10), "a.txthello");
    // The end record counts both entries and points at the central directory.
    auto end = bytes.size() - 22;
    EXPECT_EQ(read32(bytes, end), 0x06054b50u);
    EXPECT_EQ(bytes[end + 10], 2);
    EXPECT_EQ(read32(bytes, read32(bytes, end + 16)), 0x02014b50u);
    EXPECT_EQ(archive({}).size(), 22u);
}

}  // namespace
}  // namespace korvel::zip
