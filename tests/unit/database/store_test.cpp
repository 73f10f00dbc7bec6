/*
 * Runs the till's SQLite store against real database files in a temporary home. Tests write
 * through the save functions, which take the shared handle, and read back by passing the load
 * functions to with_connection, which lends them the connection under its lock. Raw SQL through
 * exec and query goes around both, to plant rows a save would not write or to see what is really
 * stored. Opening again within a test reaches the same file, which is how reopening, upgrades and
 * a second writer are played out. Tests on failures also capture stderr and check the logged line.
 */
#include "database/store.hpp"

#include "runtime/log.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <limits>
#include <stdexcept>

namespace korvel::db {
namespace {

class Store : public testing::Test {
protected:
    TempHome home;

    // Each call makes a connection of its own to the same file. Two live handles thus compete for
    // locks as two processes would, and a call after the first handle is gone shows what was kept
    // on disk.
    DbHandle open() {
        auto connection = open_database();
        EXPECT_TRUE(connection) << connection.error();
        return std::make_shared<Database>(std::move(*connection));
    }

    // Returns what read takes from the first row of the result, so the SQL must yield at least
    // one; a failed step and an empty result both fail the test. T is deduced from the function
    // pointer, which works for text0 and int0 but not for a lambda passed as it is.
    template <class T>
    T query(DbHandle& db, const char* sql, T (*read)(Statement&)) {
        return db
            ->with_connection([&](Connection& c) {
                auto stmt = c.prepare(sql);
                EXPECT_TRUE(stmt) << stmt.error();
                EXPECT_TRUE(stmt->step().value_or(false)) << sql;
                return read(*stmt);
            })
            .value();
    }

    // Two results are checked: the outer one says whether the connection could be used, the inner
    // one whether the SQL ran. A failed ASSERT leaves only this helper, and the calling test goes
    // on.
    void exec(DbHandle& db, const char* sql) {
        auto ok = db->with_connection([&](Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(ok && *ok) << sql;
    }
};

std::string text0(Statement& s) { return s.column_text(0); }
int64_t int0(Statement& s) { return s.column_int(0); }

TEST_F(Store, OpensInTheUserDataFolderWithWalAndTheTables) {
    auto db = open();
    EXPECT_TRUE(std::filesystem::exists(home.data / "korvel-pos" / "local.db"));
    EXPECT_EQ(query(db, "PRAGMA journal_mode", text0), "wal");
    // SQLite keeps this setting per connection and not in the file, so it has to be switched on at
    // every open, unlike the WAL mode above.
    EXPECT_EQ(query(db, "PRAGMA foreign_keys", int0), 1);
    // Ordering by rowid lists the tables in the order they were created, so a new table or a
    // changed order in the schema has to be entered here too.
    EXPECT_EQ(query(db,
                    "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                    "ORDER BY rowid)",
                    text0),
              "products,stock_entries,invoices,invoice_lines,sync_meta,printer_config,settings,print_jobs");
    EXPECT_EQ(query(db, "PRAGMA user_version", int0), k_schema_version);
    EXPECT_EQ(query(db, "SELECT count(*) FROM sync_meta", int0), 0);
    EXPECT_EQ(query(db, "SELECT count(*) FROM printer_config", int0), 0);
}

TEST_F(Store, AFolderThatCannotBeCreatedFailsTheOpen) {
    std::filesystem::create_directories(home.root / "file-not-folder");
    // The data folder now points at a path that the next line makes a regular file, so no folder
    // can be created below it.
    setenv("XDG_DATA_HOME", (home.root / "blocked").c_str(), 1);
    std::ofstream(home.root / "blocked") << "a file where the folder should be";
    auto connection = open_database();
    ASSERT_FALSE(connection);
    EXPECT_FALSE(connection.error().empty());
}

TEST_F(Store, PairingRoundTripIsProtectedAndSurvivesReopening) {
    {
        auto db = open();
        EXPECT_TRUE(save_pairing(db, "tok-1", "shop-1"));
        EXPECT_TRUE(save_pairing(db, "tok-2", "shop-2"));
        // One row for the token and one for the shop: the second save replaced the first instead
        // of adding to it.
        EXPECT_EQ(query(db, "SELECT count(*) FROM sync_meta", int0), 2);
        auto stored = query(db, "SELECT value FROM sync_meta WHERE key = 'auth_token'", text0);
        EXPECT_EQ(stored.find("tok-2"), std::string::npos) << "token stored in the clear";
        EXPECT_EQ(query(db, "SELECT value FROM sync_meta WHERE key = 'shop_id'", text0), "shop-2");
    }
    // The first handle is gone, so this pairing comes from the file, and the token has to be made
    // readable again from its protected form.
    auto db = open();
    auto pairing = db->with_connection(load_pairing).value();
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->token, "tok-2");
    EXPECT_EQ(pairing->shop_id, "shop-2");
}

// A pairing needs both rows, each holding text. An empty string is still a value, so two empty
// rows load as a pairing while a missing row does not. The blob X'05' stays a blob even in a TEXT
// column, which is how the last case gets a value that is not text.
TEST_F(Store, PairingLoadCases) {
    struct Case {
        const char* name;
        const char* rows;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"nothing stored", "", std::nullopt},
        {"token without shop", "INSERT INTO sync_meta VALUES ('auth_token', 'plain')", std::nullopt},
        {"shop without token", "INSERT INTO sync_meta VALUES ('shop_id', 's')", std::nullopt},
        {"a plain-text token loads as itself",
         "INSERT INTO sync_meta VALUES ('auth_token', 'plain-token'), ('shop_id', 's1')",
         std::pair<std::string, std::string>{"plain-token", "s1"}},
        {"empty strings are a pairing", "INSERT INTO sync_meta VALUES ('auth_token', ''), ('shop_id', '')",
         std::pair<std::string, std::string>{"", ""}},
        {"a value that is not text", "INSERT INTO sync_meta VALUES ('auth_token', X'05'), ('shop_id', 's1')",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto db = open();
        // Each round opens the same file again, so the rows of the case before have to go first.
        exec(db, "DELETE FROM sync_meta");
        if (*c.rows) exec(db, c.rows);
        auto pairing = db->with_connection(load_pairing).value();
        if (!c.expected) {
            EXPECT_FALSE(pairing) << c.name;
        } else {
            ASSERT_TRUE(pairing) << c.name;
            EXPECT_EQ(pairing->token, c.expected->first) << c.name;
            EXPECT_EQ(pairing->shop_id, c.expected->second) << c.name;
        }
    }
}

// A key lost to a power cut or a cleanup leaves a token that nobody can read: the till is
// not paired, and the protected bytes never pass for the token.
TEST_F(Store, AStoredTokenWithoutItsKeyIsALostPairing) {
    // The key lies in the config folder and the database in the data folder, so either can be lost
    // without the other.
    const auto key = home.config / "korvel-pos" / "token.key";
    struct Case {
        const char* name;
        void (*damage)(const std::filesystem::path& key);
    };
    const Case cases[] = {
        {"key deleted", [](const std::filesystem::path& k) { std::filesystem::remove(k); }},
        {"key empty (power cut while it was written)",
         [](const std::filesystem::path& k) { std::ofstream(k).flush(); }},
        {"key short", [](const std::filesystem::path& k) { std::ofstream(k) << "0123456789"; }},
        {"key unreadable",
         [](const std::filesystem::path& k) {
             // A folder in the key's place cannot be read as a file by any user, whereas
             // permission bits would not stop root.
             std::filesystem::remove(k);
             std::filesystem::create_directory(k);
         }},
    };
    for (const auto& c : cases) {
        auto db = open();
        ASSERT_TRUE(save_pairing(db, "secret-token-value", "shop-1")) << c.name;
        c.damage(key);
        log::install("error");
        testing::internal::CaptureStderr();
        // The load reports no pairing instead of handing out the stored bytes, and says why in the
        // log.
        EXPECT_FALSE(db->with_connection(load_pairing).value()) << c.name;
        auto logged = testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find("ERROR korvel_pos::database: Stored pairing cannot be read"), std::string::npos)
            << c.name << ": " << logged;
        // Pairing again puts a whole new key in place.
        std::error_code ignored;
        // A folder cannot simply be overwritten by a file, so the test clears it away itself. The
        // deleted, empty and short keys are left for save_pairing to deal with.
        if (std::filesystem::is_directory(key)) std::filesystem::remove(key, ignored);
        ASSERT_TRUE(save_pairing(db, "second-token", "shop-2")) << c.name;
        // The full 32 bytes show that the empty key and the 10-byte one were replaced and not used
        // again.
        EXPECT_EQ(std::filesystem::file_size(key), 32u) << c.name;
        auto pairing = db->with_connection(load_pairing).value();
        ASSERT_TRUE(pairing) << c.name;
        EXPECT_EQ(pairing->token, "second-token") << c.name;
    }
}

TEST_F(Store, ThePairingIsSavedWholeOrNotAtAll) {
    auto db = open();
    // This first save is needed for the trigger below, which fires on updates only: with no rows
    // yet, the second save would insert and never meet it.
    ASSERT_TRUE(save_pairing(db, "tok-1", "shop-1"));
    exec(db,
         "CREATE TRIGGER refuse_shop BEFORE UPDATE ON sync_meta WHEN NEW.key = 'shop_id' "
         "BEGIN SELECT RAISE(ABORT, 'shop refused'); END");
    log::install("error");
    testing::internal::CaptureStderr();
    auto saved = save_pairing(db, "tok-2", "shop-2");
    auto logged = testing::internal::GetCapturedStderr();
    // RAISE(ABORT) undoes just the statement that failed. A token already written in the same save
    // goes back only if both writes share a transaction, which the old pair checked below proves.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "shop refused");
    EXPECT_NE(logged.find("Failed to save pairing: shop refused"), std::string::npos) << logged;
    auto pairing = db->with_connection(load_pairing).value();
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->token, "tok-1") << "the new token was kept beside the old shop";
    EXPECT_EQ(pairing->shop_id, "shop-1");
}

// Another process (a one-shot command beside the running program) holding the write lock
// for a moment delays a save; it does not fail it.
TEST_F(Store, ASaveWaitsForAnotherWriter) {
    auto running = open();
    auto other = open();
    std::promise<void> locked;
    std::thread writer([&] {
        // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would wait for the first
        // write to take it.
        exec(other, "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('busy', 'x')");
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        exec(other, "COMMIT");
    });
    // Without this wait the saves could run before the lock is taken, and the test would pass
    // without any waiting. A failed exec in the thread returns only from exec, so the promise is
    // still set and this cannot hang.
    locked.get_future().wait();
    auto saved = save_printer_config(running, {"network", "10.0.0.9", 80});
    auto paired = save_pairing(running, "tok", "shop");
    // Joining comes before the checks because a std::thread destroyed while still joinable ends
    // the whole program.
    writer.join();
    EXPECT_TRUE(saved) << saved.error();
    EXPECT_TRUE(paired) << paired.error();
    EXPECT_EQ(running->with_connection(load_printer_config).value(), (PrinterConfig{"network", "10.0.0.9", 80}));
}

TEST_F(Store, AllowedHostNamesRoundTrip) {
    auto db = open();
    EXPECT_TRUE(db->with_connection(load_allowed_host_names).value().empty());
    ASSERT_TRUE(save_allowed_host_names(db, {"till.shop.lan", "pos-1"}));
    EXPECT_EQ(db->with_connection(load_allowed_host_names).value(),
              (std::vector<std::string>{"till.shop.lan", "pos-1"}));
    // Saving an empty list clears the stored names, and the result loads the same as a list that
    // was never saved.
    ASSERT_TRUE(save_allowed_host_names(db, {}));
    EXPECT_TRUE(db->with_connection(load_allowed_host_names).value().empty());
}

TEST_F(Store, PrinterConfigRoundTrip) {
    auto db = open();
    EXPECT_FALSE(db->with_connection(load_printer_config).value()) << "no row: an error, defaults stay";
    EXPECT_TRUE(save_printer_config(db, {"network", "10.0.0.9:9101", 58}));
    EXPECT_EQ(db->with_connection(load_printer_config).value(), (PrinterConfig{"network", "10.0.0.9:9101", 58}));
    // The largest uint32_t, 4294967295, must come back unchanged, which a signed 32-bit read would
    // not manage. The missing address has to come back as missing and not as an empty string.
    EXPECT_TRUE(save_printer_config(db, {"usb", std::nullopt, std::numeric_limits<uint32_t>::max()}));
    EXPECT_EQ(db->with_connection(load_printer_config).value(),
              (PrinterConfig{"usb", std::nullopt, std::numeric_limits<uint32_t>::max()}));
    // Saving again overwrites the single row.
    EXPECT_EQ(query(db, "SELECT count(*) FROM printer_config", int0), 1);
}

TEST_F(Store, PrinterConfigRowsThatDoNotLoad) {
    // The widths -1 and 4294967296 lie one step outside uint32_t on either side. SQLite's INTEGER
    // column still stores 80.5 as a real and 'eighty' as text, since neither converts to a whole
    // number, so the load has to check both type and range.
    for (const char* width : {"-1", "4294967296", "80.5", "'eighty'", "NULL"}) {
        auto db = open();
        // The file is shared by all rounds and the row always has id 1, so a row left from the
        // last width would make the insert fail.
        exec(db, "DELETE FROM printer_config");
        std::string sql = std::string(
                              "INSERT INTO printer_config (id, connection_type, printer_address, paper_width) "
                              "VALUES (1, 'network', 'p', ") +
                          width + ")";
        // NOT NULL refuses the NULL row itself; the rest are stored and refused by the load.
        auto inserted = db->with_connection([&](Connection& c) { return c.exec(sql.c_str()); }).value();
        if (!inserted) continue;
        EXPECT_FALSE(db->with_connection(load_printer_config).value()) << width;
    }
}

TEST_F(Store, APoisonedLockSkipsSavesAndLogsTheFailure) {
    auto db = open();
    // The exception passes through to the caller and leaves the lock poisoned. From then on
    // with_connection returns a failure, even for a callback that does nothing.
    EXPECT_THROW((void)db->with_connection([](Connection&) { throw std::runtime_error("job died"); }),
                 std::runtime_error);
    EXPECT_FALSE(db->with_connection([](Connection&) {})) << "the lock is poisoned";
    log::install("error");
    testing::internal::CaptureStderr();
    (void)save_pairing(db, "secret-token-value", "shop");
    (void)save_printer_config(db, {});
    auto logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("ERROR korvel_pos::database: Failed to save pairing: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("ERROR korvel_pos::database: Failed to save printer config: "), std::string::npos) << logged;
    // The failure has to be logged without the value that was being saved.
    EXPECT_EQ(logged.find("secret-token-value"), std::string::npos) << "the token reached the log";
}

TEST_F(Store, ASqliteErrorInASaveIsLogged) {
    auto db = open();
    // Here the lock is fine and the SQL itself fails, the other way a save can go wrong; SQLite's
    // own message has to reach the log.
    exec(db, "DROP TABLE printer_config");
    log::install("error");
    testing::internal::CaptureStderr();
    (void)save_printer_config(db, {});
    auto logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Failed to save printer config: no such table: printer_config"), std::string::npos) << logged;
}

TEST_F(Store, PrinterSettingsRoundTripAndDefaultWhereUnreadable) {
    auto db = open();
    EXPECT_EQ(db->with_connection([](Connection& c) { return load_printer_settings(c); }).value(), PrinterSettings{});

    PrinterSettings settings{true, "CP858", 16};
    ASSERT_TRUE(save_printer_settings(db, settings));
    EXPECT_EQ(db->with_connection([](Connection& c) { return load_printer_settings(c); }).value(), settings);

    // A value this build cannot read leaves that setting's default, the others stand.
    exec(db, "UPDATE settings SET value = '300' WHERE key = 'printer.code_page_number'");
    // Only this field is reset in the expected value, so the comparison also proves that the other
    // settings kept what was saved.
    settings.code_page_number.reset();
    EXPECT_EQ(db->with_connection([](Connection& c) { return load_printer_settings(c); }).value(), settings);
}

TEST_F(Store, ADatabaseOfANewerBuildStillOpens) {
    {
        auto db = open();
        // The number 7 plays a newer build only as long as this build's own schema version is
        // lower. Opening must neither set it back nor drop a row whose key is unknown here.
        exec(db, "PRAGMA user_version = 7; INSERT INTO settings VALUES ('future.key', 'x')");
    }
    auto db = open();
    EXPECT_EQ(query(db, "PRAGMA user_version", int0), 7);
    EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'future.key'", text0), "x");
}

TEST_F(Store, TheWatchSettingIsARowOnlyWhenOn) {
    auto db = open();
    PrinterSettings settings;
    settings.watch = true;
    ASSERT_TRUE(save_printer_settings(db, settings));
    EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'printer.watch'", text0), "on");
    EXPECT_TRUE(db->with_connection([](Connection& c) { return load_printer_settings(c); }).value().watch);
    // Switching off deletes the row instead of storing a second value, and a missing row loads as
    // off.
    settings.watch = false;
    ASSERT_TRUE(save_printer_settings(db, settings));
    EXPECT_EQ(query(db, "SELECT count(*) FROM settings WHERE key = 'printer.watch'", int0), 0);
    EXPECT_FALSE(db->with_connection([](Connection& c) { return load_printer_settings(c); }).value().watch);
}

// A store as the builds before the job log left it: schema version 1 with its rows.
TEST_F(Store, AVersionOneDatabaseKeepsItsRowsAndGainsTheJobLog) {
    // The raw connection below goes around open_database, and SQLite creates a file but not the
    // folders above it.
    std::filesystem::create_directories(database_path().parent_path());
    {
        auto raw = Connection::open(database_path().string());
        ASSERT_TRUE(raw) << raw.error();
        // The old schema is spelled out here so that it stays as it was when the current table
        // definitions change. The version number set at the end marks the file as one to upgrade.
        ASSERT_TRUE(
            raw->exec("PRAGMA journal_mode=WAL;"
                      "CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                      "CREATE TABLE printer_config (id INTEGER PRIMARY KEY DEFAULT 1, connection_type TEXT "
                      "NOT NULL DEFAULT 'network', printer_address TEXT, paper_width INTEGER NOT NULL "
                      "DEFAULT 80);"
                      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                      "INSERT INTO sync_meta VALUES ('last_sync_at', '2026-12-01T10:00:00+00:00');"
                      "INSERT INTO printer_config VALUES (1, 'network', '10.0.0.5:9100', 58);"
                      "INSERT INTO settings VALUES ('printer.status_query', 'true');"
                      "PRAGMA user_version = 1;"));
    }
    auto db = open();
    // The expected version is a literal, so a later schema version has to be entered here as well.
    EXPECT_EQ(query(db, "PRAGMA user_version", int0), 2);
    EXPECT_EQ(query(db, "SELECT value FROM sync_meta WHERE key = 'last_sync_at'", text0), "2026-12-01T10:00:00+00:00");
    EXPECT_EQ(query(db, "SELECT printer_address || ' ' || paper_width FROM printer_config", text0), "10.0.0.5:9100 58");
    EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'printer.status_query'", text0), "true");
    EXPECT_EQ(query(db, "SELECT count(*) FROM print_jobs", int0), 0);
}

TEST_F(Store, TheJobLogKeepsTheNewestFiveHundredNewestFirst) {
    auto db = open();
    // Every field follows from n, so a loaded row shows which one it was. Odd numbers are receipts
    // with an invoice number and a copy, even ones are drawer jobs with neither, and multiples of
    // 3 failed.
    auto row = [](int n) {
        PrintJobRow r;
        r.time = "2027-01-01T10:00:00.000+00:00";
        r.kind = n % 2 ? "receipt" : "drawer";
        if (n % 2) r.invoice_number = "INV-" + std::to_string(n);
        if (n % 2) r.copy = 1;
        r.bytes = n;
        r.acknowledged = n - 1;
        r.ok = n % 3 != 0;
        r.message = r.ok ? "Printed" : "Failed to write to printer: x";
        return r;
    };
    // Six batches of 100 number the rows 1 to 600, which is 100 more than the log keeps.
    for (int batch = 0; batch < 6; ++batch) {
        std::vector<PrintJobRow> rows;
        for (int i = 1; i <= 100; ++i) rows.push_back(row(batch * 100 + i));
        auto saved = db->with_connection([&](Connection& c) { return append_print_jobs(c, rows); });
        ASSERT_TRUE(saved && *saved);
    }
    // The limit of 1000 is above the 500 kept, so the size checked below comes from the trimming
    // and not from this limit.
    auto loaded = db->with_connection([](Connection& c) { return load_print_jobs(c, 1000); });
    ASSERT_TRUE(loaded && *loaded);
    const auto& jobs = **loaded;
    ASSERT_EQ(jobs.size(), 500u);
    // Rows 1 to 100 are gone, so the list runs from 600 down to 101. The ids were not renumbered
    // by the trimming: row 600 still has id 600.
    EXPECT_EQ(jobs.front().bytes, 600);
    EXPECT_EQ(jobs.back().bytes, 101);
    EXPECT_EQ(jobs.front().id, 600);
    const auto& odd = jobs[1];  // row 599
    EXPECT_EQ(odd.kind, "receipt");
    EXPECT_EQ(odd.invoice_number, "INV-599");
    EXPECT_EQ(odd.copy, 1);
    EXPECT_EQ(odd.acknowledged, 598);
    EXPECT_FALSE(jobs.front().invoice_number);
    EXPECT_FALSE(jobs.front().copy);
    EXPECT_FALSE(jobs.front().ok);  // 600 is a multiple of 3
    EXPECT_EQ(jobs.front().message, "Failed to write to printer: x");
}

}  // namespace
}  // namespace korvel::db
