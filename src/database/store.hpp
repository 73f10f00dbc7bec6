// The local store: one SQLite file per user, its schema, and the settings records
// (pairing, printer configuration). The connection lives in a Database behind a
// blocking mutex; DbHandle is a shared pointer to it, empty when the file did not open.
// A job that throws while holding the lock poisons it: later users get an error
// instead of the connection. Database work runs only on the blocking pool (or at
// start-up, before the runtime serves anything).
#pragma once

#include "database/printer_config.hpp"
#include "database/sqlite.hpp"
#include "runtime/expected.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace korvel::db {

struct Pairing {
    std::string token;
    std::string shop_id;
};

class Database {
public:
    explicit Database(Connection connection) : m_connection(std::move(connection)), m_open(true) {}
    // No store yet: every job fails until open_now() gives it one. `error` says why.
    explicit Database(std::string error) : m_error(std::move(error)) {}

    // Runs fn(Connection&) under the lock. Fails when the lock is poisoned or there is no
    // store; when fn throws, the lock is poisoned and the exception goes on to the caller.
    template <class F, class R = std::invoke_result_t<F&, Connection&>>
    [[nodiscard]] Result<R> with_connection(F&& fn) {
        std::lock_guard guard(m_mutex);
        if (m_poisoned) return fail("the database lock is poisoned by an earlier failed job");
        if (!m_connection) return fail("the database is not available");
        try {
            if constexpr (std::is_void_v<R>) {
                fn(*m_connection);
                return {};
            } else {
                return fn(*m_connection);
            }
        } catch (...) {
            m_poisoned = true;
            throw;
        }
    }

    bool is_open() const { return m_open.load(); }
    // Why there is no store (the open's failure); empty once it is open.
    std::string error() const {
        std::lock_guard guard(m_mutex);
        return m_error;
    }
    // Gives a store that had none its connection; false (and the connection closed) when
    // it already has one.
    bool open_now(Connection connection) {
        std::lock_guard guard(m_mutex);
        if (m_connection) return false;
        m_connection.emplace(std::move(connection));
        m_error.clear();
        m_open = true;
        return true;
    }

private:
    mutable std::mutex m_mutex;
    bool m_poisoned = false;                 // guarded by m_mutex
    std::optional<Connection> m_connection;  // guarded by m_mutex
    std::string m_error;                     // guarded by m_mutex
    std::atomic<bool> m_open = false;        // set once, with m_connection
};

// The shared handle to the store: empty, or a Database that has no store yet (true only
// once it has one). Copies share the Database, so a store opened later (a repaired one)
// reaches every holder at once.
class DbHandle {
public:
    DbHandle() = default;
    DbHandle(std::nullptr_t) {}
    DbHandle(std::shared_ptr<Database> database) : m_database(std::move(database)) {}

    explicit operator bool() const { return m_database && m_database->is_open(); }
    Database* operator->() const { return m_database.get(); }
    Database& operator*() const { return *m_database; }
    // The Database itself, present also while it has no store.
    const std::shared_ptr<Database>& database() const { return m_database; }
    void reset() { m_database.reset(); }

private:
    std::shared_ptr<Database> m_database;
};

// <user data folder>/korvel-pos/local.db; logs "SQLite database at: <path>".
std::filesystem::path database_path();

// Creates the folder, opens the file, applies the pragmas and the schema.
[[nodiscard]] Result<Connection> open_database();
[[nodiscard]] Result<Connection> open_database_at(const std::filesystem::path& file);

// The schema version this build writes (PRAGMA user_version). Version 0 is the
// schema of the first builds; each later version only adds, so older databases open
// with their rows and a database of a newer build still opens here.
inline constexpr int k_schema_version = 1;

// Start-up loads; the caller holds the lock. A stored token whose protection key is
// gone loads no pairing (logged at ERROR): the till must be paired again.
std::optional<Pairing> load_pairing(Connection& connection);
[[nodiscard]] Result<PrinterConfig> load_printer_config(Connection& connection);
// Never fails: a missing or unreadable value leaves that setting's default.
PrinterSettings load_printer_settings(Connection& connection);

// One row of table settings: the value, nothing when the key is not stored.
[[nodiscard]] Result<std::optional<std::string>> load_setting(Connection& connection, std::string_view key);
[[nodiscard]] Status upsert_setting(Connection& connection, std::string_view key, std::string_view value);

// Blocking saves, run as one job on the blocking pool. A failure is logged at ERROR
// (never with the token) and returned; the running program's callers answer success
// regardless (the setting holds in memory), a one-shot command reports it.
// The pairing (token and shop id) is saved in one transaction.
[[nodiscard]] Status save_pairing(DbHandle db, std::string token, std::string shop_id);
[[nodiscard]] Status save_printer_config(DbHandle db, PrinterConfig config);

// The extra host names the print server answers (setting "server.allowed_hosts", the
// names separated by spaces); none when not stored.
std::vector<std::string> load_allowed_host_names(Connection& connection);
[[nodiscard]] Status save_allowed_host_names(DbHandle db, const std::vector<std::string>& names);
// All printer settings in one transaction. A failure is logged at ERROR and returned.
[[nodiscard]] Status save_printer_settings(DbHandle db, PrinterSettings settings);

// SQLite's word that the file is damaged or is no database (as opposed to one that
// cannot be reached: permissions, a full disk, a lock).
bool is_damaged_store_error(std::string_view error);

// The way out of a damaged store: the file (with its -wal and -shm files) moved aside as
// local.db.corrupt-<UTC time>, never deleted, and a fresh store made in its place. A store
// that opens is opened as it is (moved_aside empty).
struct RepairedStore {
    Connection connection;
    std::string moved_aside;  // the name the damaged file now has
};
[[nodiscard]] Result<RepairedStore> repair_store();
// "Fresh store started; the damaged file was kept as <name>. Set the printer and pair the till again."
std::string repaired_store_message(const RepairedStore& repaired);
// The serial line's settings; never fails on load, as load_printer_settings.
SerialSettings load_serial_settings(Connection& connection);
[[nodiscard]] Status save_serial_settings(DbHandle db, SerialSettings settings);

// Every row of table settings, ordered by key (for the support file).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> load_all_settings(Connection& connection);

// The upsert of one sync_meta key, shared by the pairing and the sync.
[[nodiscard]] Status upsert_meta(Connection& connection, std::string_view key, std::string_view value);

}  // namespace korvel::db
