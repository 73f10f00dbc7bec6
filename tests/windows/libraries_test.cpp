// The third-party C libraries built for Windows, through the program's own store code: a store in
// a fresh folder, its settings and pairing across a reopen, and a QR code equal to the Linux one.
#include "database/store.hpp"

#include <gtest/gtest.h>
#include <qrencode.h>
#include <sqlite3.h>

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvel::db {
namespace {

namespace fs = std::filesystem;

// Owns one scratch folder named after the process id, so test processes running at the same time
// don't share it. Tests in one process get the same path, so two instances must not be alive at
// once: the second constructor would wipe the first one's files.
class TempFolder {
public:
    TempFolder() {
        m_path = fs::temp_directory_path() / ("korvel-libraries-" + std::to_string(GetCurrentProcessId()));
        // A crashed run whose process id is reused may have left files here; the stores must start
        // empty.
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempFolder() {
        // The error_code overload reports failure instead of throwing, since an exception leaving
        // a destructor ends the program. Windows won't delete a database that is still open, so
        // tests declare the folder before their connections, which are then destroyed first.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Returns the first column of the first row as text, so integers compare as strings such as "1". A
// failed statement or an empty result is recorded as a test failure and gives an empty string,
// letting the caller carry on.
std::string text_of(Connection& connection, const char* sql) {
    auto stmt = connection.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return {};
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? stmt->column_text(0) : std::string();
}

TEST(Sqlite, BuiltThreadSafe) {
    EXPECT_TRUE(sqlite3_threadsafe());
    // Compares the linked library with the header compiled against; a mismatch means the two come
    // from different SQLite releases.
    EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
}

TEST(Store, SchemaSettingsAndPairingSurviveReopen) {
    TempFolder folder;
    const fs::path file = folder.path() / "korvel-pos" / "local.db";
    fs::create_directories(file.parent_path());
    {
        // This scope ends before the file is opened again, so what is read below comes from disk
        // and not from the first connection.
        auto connection = open_database_at(file);
        ASSERT_TRUE(connection) << connection.error();
        EXPECT_EQ(text_of(*connection, "PRAGMA journal_mode"), "wal");
        // SQLite keeps foreign key enforcement per connection, not in the file, so it has to be
        // turned on at each open.
        EXPECT_EQ(text_of(*connection, "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(text_of(*connection, "PRAGMA user_version"), std::to_string(k_schema_version));

        ASSERT_TRUE(upsert_setting(*connection, "printer.name", "Front till"));
        // Writing the same key twice must replace the value; the count of 1 after the reopen shows
        // that no second row was added. The escapes are UTF-8 for an accented letter and the euro
        // sign.
        ASSERT_TRUE(upsert_setting(*connection, "printer.name", "Back office \xC3\xA9\xE2\x82\xAC"));
        // The connection is moved from here on; further work in this scope goes through db.
        auto db = std::make_shared<Database>(std::move(*connection));
        ASSERT_TRUE(save_pairing(db, "device-token-1", "shop-7"));
    }
    EXPECT_TRUE(fs::exists(file));

    auto connection = open_database_at(file);
    ASSERT_TRUE(connection) << connection.error();
    auto name = load_setting(*connection, "printer.name");
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, std::optional<std::string>("Back office \xC3\xA9\xE2\x82\xAC"));
    // An absent key is a successful load holding nullopt, distinct from a failed load.
    auto missing = load_setting(*connection, "no.such.key");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_EQ(text_of(*connection, "SELECT count(*) FROM settings"), "1");

    // The token is stored protected (DPAPI), never as its text, and comes back whole.
    EXPECT_EQ(text_of(*connection, "SELECT count(*) FROM sync_meta WHERE value LIKE '%device-token-1%'"), "0");
    auto pairing = load_pairing(*connection);
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->token, "device-token-1");
    EXPECT_EQ(pairing->shop_id, "shop-7");
}

// A folder name the ANSI code page cannot spell: the store opens it by its UTF-16 name.
TEST(Store, OpensWhereTheAnsiCodePageCannotSpellThePath) {
    TempFolder folder;
    const fs::path file = folder.path() / L"\u03a4\u03b1\u03bc\u03b5\u03af\u03bf \u6771\u4eac" / "local.db";
    fs::create_directories(file.parent_path());
    {
        auto connection = open_database_at(file);
        ASSERT_TRUE(connection) << connection.error();
        ASSERT_TRUE(upsert_setting(*connection, "printer.name", "Front till"));
    }
    // Looks for the file under its exact UTF-16 name; a path with substituted characters would not
    // be found.
    EXPECT_TRUE(fs::exists(file));
    auto connection = open_database_at(file);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(text_of(*connection, "SELECT value FROM settings"), "Front till");
}

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

TEST(QrEncode, SameModulesAsTheLinuxBuild) {
    // Encoded as the pairing QR is (8-bit, level M, smallest version) by the host's libqrencode.
    const std::vector<std::string> expected = {
        "#######...##.####..#..#######", "#.....#....#...#.#..#.#.....#", "#.###.#.#...#.........#.###.#",
        "#.###.#.######..#####.#.###.#", "#.###.#.###..####..#..#.###.#", "#.....#.##..#..###..#.#.....#",
        "#######.#.#.#.#.#.#.#.#######", "........###.#..##..#.........", "#.#####...##.#..###.#.#####..",
        "..##........#.#..###..#.#...#", ".##..##.####...###.....##....", "..####.#####..###..#.##.#..#.",
        "#..####.##..##.#.#.###.#.##..", "#....#.#...#.#..#..#..#.#.#.#", "..#######...#.##..#..##...#..",
        ".#.#.....##...###.#..#.#...#.", "..#...#...#...##.#..##....#..", "#...#..###.#..#.#.##.##.###.#",
        "#.##..###.###..##.#...#..##..", "#.#..#.#..#.#.#.#..#.##.#..#.", "#.#.#.##.#.#.#...#..#####.###",
        "........##....#.#####...#####", "#######..###.####.###.#.###..", "#.....#.#..##.#.....#...#..##",
        "#.###.#.#......#.#..#########", "#.###.#.######..#...##.#...##", "#.###.#.#.###########.#.##.#.",
        "#.....#...##.##.#.#.##.##..#.", "#######.#.##....###......##..",
    };
    // Version 0 lets the library pick the smallest symbol that fits. The address is 42 bytes,
    // exactly what version 3 holds at level M, so one more byte would need version 4 and another
    // grid.
    std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeString8bit("http://192.168.1.20:3977/pair?code=ZX81-Q7", 0, QR_ECLEVEL_M));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->version, 3);
    // Version 3 is 21 + 4 * 2 = 29 modules wide, matching the 29 expected rows. Stopping here on a
    // mismatch keeps expected[y] in range.
    ASSERT_EQ(code->width, static_cast<int>(expected.size()));
    for (int y = 0; y < code->width; ++y) {
        std::string row;
        // Modules are stored row by row, one byte each: x = 2, y = 1 is byte 31. Only the lowest
        // bit is the colour; the higher bits describe the module's role and must be masked off.
        for (int x = 0; x < code->width; ++x) row += (code->data[y * code->width + x] & 1) ? '#' : '.';
        EXPECT_EQ(row, expected[y]) << "row " << y;
    }
}

TEST(QrEncode, TooLongInputIsRefused) {
    // Even the largest symbol holds 2331 bytes at level M, so the encoder returns null, which
    // unique_ptr never passes to QrFree.
    const std::string input(8000, 'x');
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M));
    EXPECT_FALSE(code);
}

}  // namespace
}  // namespace korvel::db
