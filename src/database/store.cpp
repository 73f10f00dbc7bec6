#include "database/store.hpp"

#include "platform/data_folder.hpp"
#include "platform/data_protection.hpp"
#include "database/log_target.hpp"
#include "runtime/text.hpp"

#include <charconv>
#include <functional>
#include <iterator>
#include <limits>

namespace korvel::db {
namespace {

// WAL mode is remembered in the file, but foreign_keys belongs to the connection and has to be set
// on each open. SQLite ignores a foreign_keys change inside a transaction, so this runs before any
// begins.
constexpr const char* k_pragmas = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";

// This batch runs on every open, and IF NOT EXISTS makes it skip tables that are already there. A
// column added to one of these definitions therefore reaches new files only; existing files need
// an entry in k_migrations.
constexpr const char* k_schema = R"sql(
CREATE TABLE IF NOT EXISTS products (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    name TEXT NOT NULL,
    brand_name TEXT,
    model_name TEXT,
    item_type_slug TEXT,
    stock_mode TEXT NOT NULL,
    catalog_image_url TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS stock_entries (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    product_id TEXT NOT NULL,
    shop_id TEXT NOT NULL,
    warehouse_id TEXT,
    unique_key TEXT,
    quantity INTEGER,
    remaining_quantity INTEGER,
    buy_price REAL,
    sell_price REAL,
    max_discount REAL,
    currency_code TEXT,
    condition_grade TEXT,
    status TEXT NOT NULL DEFAULT 'available',
    source TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS invoices (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    shop_id TEXT NOT NULL,
    invoice_number TEXT NOT NULL,
    invoice_type TEXT NOT NULL,
    customer_name TEXT,
    customer_phone TEXT,
    subtotal REAL,
    discount_total REAL,
    net_amount REAL,
    buy_amount REAL,
    balance_direction TEXT,
    balance_amount REAL,
    status TEXT NOT NULL DEFAULT 'active',
    created_by TEXT,
    created_at TEXT NOT NULL,
    synced INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS invoice_lines (
    id TEXT PRIMARY KEY,
    invoice_id TEXT NOT NULL,
    stock_entry_id TEXT,
    side TEXT NOT NULL,
    price REAL NOT NULL,
    discount REAL DEFAULT 0,
    net_price REAL NOT NULL,
    condition_grade TEXT
);
CREATE TABLE IF NOT EXISTS sync_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS printer_config (
    id INTEGER PRIMARY KEY DEFAULT 1,
    connection_type TEXT NOT NULL DEFAULT 'network',
    printer_address TEXT,
    paper_width INTEGER NOT NULL DEFAULT 80
);
)sql";

// Migrations from the version in the file to the next, applied in order, each in a
// transaction of its own with the version bump.
constexpr const char* k_migrations[] = {
    // 0 -> 1: settings added after the first release, one row per key.
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    // 1 -> 2: the job log.
    "CREATE TABLE IF NOT EXISTS print_jobs (id INTEGER PRIMARY KEY, time TEXT NOT NULL, "
    "kind TEXT NOT NULL, invoice_number TEXT, copy INTEGER, bytes INTEGER NOT NULL, acknowledged INTEGER NOT NULL, "
    "ok INTEGER NOT NULL, message TEXT NOT NULL);",
};
// Adding a migration without raising the version, or the reverse, stops the build. It also keeps
// the index in migrate within the array.
static_assert(std::size(k_migrations) == k_schema_version);

// These names are stored in the file. After renaming one, the old row is no longer found and the
// setting reads as its default.
constexpr std::string_view k_status_query_key = "printer.status_query";
constexpr std::string_view k_watch_key = "printer.watch";
constexpr std::string_view k_encoding_key = "printer.encoding";
constexpr std::string_view k_code_page_number_key = "printer.code_page_number";
constexpr std::string_view k_allowed_hosts_key = "server.allowed_hosts";

// The conflict clause updates the existing row, with excluded standing for the row that could not
// be inserted, so one statement serves both the first save and later ones.
constexpr std::string_view k_upsert_meta =
    "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The query must give the wanted value in its first column. A database error, a missing row and a
// value that is not text all come back as nothing, so the caller cannot tell them apart.
std::optional<std::string> meta_text(Connection& connection, const char* sql) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) != ColumnType::text) return std::nullopt;
    return stmt->column_text(0);
}

// Callers answer success whatever happens, so a failed save is at least logged: the
// lock's failure or the statement's, never the values saved.
void report_save_failure(std::string_view what, const Result<Status>& saved) {
    // The outer error is looked at first, because the inner Status exists only when the connection
    // was reached. The pointer is null when both succeeded, and it points into saved, so no text
    // is copied.
    const std::string* error = !saved ? &saved.error() : !*saved ? &saved->error() : nullptr;
    if (error) log::error(k_log, "Failed to save {}: {}", what, *error);
}

Result<int64_t> user_version(Connection& connection) {
    auto stmt = connection.prepare("PRAGMA user_version");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // SQLite keeps this number in the file header and reports 0 for a new file, which makes
    // migrate start with the first entry.
    return *row ? stmt->column_int(0) : 0;
}

Status migrate(Connection& connection) {
    auto version = user_version(connection);
    if (!version) return fail(version.error());
    // The entry at index n leads from version n to n + 1: a file at version 0 runs both entries,
    // one at version 1 runs only the print_jobs step. A file at the current version or a higher
    // one skips the loop and is opened as it is.
    for (int64_t next = *version; next < k_schema_version; ++next) {
        auto step = std::string("BEGIN IMMEDIATE; ") + k_migrations[next] +
                    " PRAGMA user_version = " + std::to_string(next + 1) + "; COMMIT;";
        // exec stops at the first failing statement, so COMMIT is not reached and the transaction
        // would stay open without the ROLLBACK. If BEGIN was what failed, the ROLLBACK fails too
        // and is ignored.
        if (auto ok = connection.exec(step.c_str()); !ok) {
            (void)connection.exec("ROLLBACK;");
            return fail("schema migration to version " + std::to_string(next + 1) + " failed: " + ok.error());
        }
    }
    return {};
}

Status run_in_transaction(Connection& connection, const std::function<Status()>& body) {
    // SQLite does not nest BEGIN, so the body must not start a transaction of its own or call a
    // function that does, such as append_print_jobs. If this BEGIN fails, the body does not run
    // and there is nothing to roll back.
    if (auto ok = connection.exec("BEGIN IMMEDIATE;"); !ok) return ok;
    auto done = body();
    if (done) done = connection.exec("COMMIT;");
    // Reached when the body fails or when COMMIT does. The connection lives on after this call, so
    // it must not be left inside an open transaction; done keeps the original error.
    if (!done) (void)connection.exec("ROLLBACK;");
    return done;
}

// The path in UTF-8, which SQLite takes on every platform (on Windows it opens the file by its
// UTF-16 name): path::string() would give the ANSI code page there, which cannot spell every name.
std::string utf8_path(const std::filesystem::path& file) {
    auto text = file.u8string();
    // u8string may hold char8_t, which does not convert to std::string, so the bytes are copied
    // unchanged.
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace

std::filesystem::path database_path() { return platform::user_data_folder() / "korvel-pos" / "local.db"; }

Result<Connection> open_database() {
    auto file = database_path();
    std::error_code ignored;  // a folder that is really missing makes the open fail instead
    std::filesystem::create_directories(file.parent_path(), ignored);
    // Logged before the open, so the path is in the log even when opening fails.
    log::info(k_log, "SQLite database at: {}", utf8_path(file));
    return open_database_at(file);
}

Result<Connection> open_database_at(const std::filesystem::path& file) {
    auto connection = Connection::open(utf8_path(file));
    if (!connection) return connection;
    // A failure in this or a later step drops the local connection, so the caller gets either a
    // store with the full schema or only an error. The schema comes before the migrations so that
    // a migration can count on the base tables.
    if (auto ok = connection->exec(k_pragmas); !ok) return fail(ok.error());
    if (auto ok = connection->exec(k_schema); !ok) return fail(ok.error());
    if (auto ok = migrate(*connection); !ok) return fail(ok.error());
    return connection;
}

std::optional<Pairing> load_pairing(Connection& connection) {
    auto token = meta_text(connection, "SELECT value FROM sync_meta WHERE key = 'auth_token'");
    auto shop_id = meta_text(connection, "SELECT value FROM sync_meta WHERE key = 'shop_id'");
    // A token without its shop id, or the reverse, counts as not paired.
    if (!token || !shop_id) return std::nullopt;
    // The stored token is the output of protect_token in save_pairing. When it cannot be turned
    // back, the caller sees the same result as for a till that was never paired, and the log tells
    // the two cases apart. The rows stay until the next pairing overwrites them.
    auto plain = platform::unprotect_token(*token);
    if (!plain) {
        log::error(k_log,
                   "Stored pairing cannot be read: the key that protects the token is missing or damaged; "
                   "pair the till again");
        return std::nullopt;
    }
    return Pairing{std::move(*plain), std::move(*shop_id)};
}

Result<PrinterConfig> load_printer_config(Connection& connection) {
    auto stmt =
        connection.prepare("SELECT connection_type, printer_address, paper_width FROM printer_config WHERE id = 1");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("no printer configuration stored");
    // SQLite column types are a preference, not a rule: a text that is no number stays text even
    // in an INTEGER column. The types are therefore checked before the values are used, and a
    // mismatch is an error here instead of a default.
    if (stmt->column_type(0) != ColumnType::text) return fail("connection_type is not text");
    auto address_type = stmt->column_type(1);
    if (address_type != ColumnType::text && address_type != ColumnType::null)
        return fail("printer_address is not text");
    if (stmt->column_type(2) != ColumnType::integer) return fail("paper_width is not an integer");
    auto width = stmt->column_int(2);
    // The column gives 64 bits and the field has 32. Without this check the cast would turn -1
    // into 4294967295 and 4294967296 into 0.
    if (width < 0 || width > std::numeric_limits<uint32_t>::max()) return fail("paper_width is out of range");
    PrinterConfig config;
    config.connection_type = stmt->column_text(0);
    if (address_type == ColumnType::text) config.printer_address = stmt->column_text(1);
    config.paper_width = static_cast<uint32_t>(width);
    return config;
}

// There are three outcomes: an error when the database fails, an empty optional when the row is
// missing or not text, and otherwise the text, which may itself be empty. Loaders that fall back
// to defaults merge the first two with value_or(std::nullopt).
Result<std::optional<std::string>> load_setting(Connection& connection, std::string_view key) {
    auto stmt = connection.prepare("SELECT value FROM settings WHERE key = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(key); !ok) return fail(ok.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row || stmt->column_type(0) != ColumnType::text) return std::optional<std::string>();
    return std::optional<std::string>(stmt->column_text(0));
}

// No transaction is opened here, so a lone call commits by itself, while a call inside
// run_in_transaction is committed or rolled back with the rest of the body.
Status upsert_setting(Connection& connection, std::string_view key, std::string_view value) {
    auto stmt = connection.prepare(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(key, value); !ok) return ok;
    return stmt->run();
}

Status delete_setting(Connection& connection, std::string_view key) {
    auto stmt = connection.prepare("DELETE FROM settings WHERE key = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(key); !ok) return ok;
    // Deleting a key that has no row is a success too, so callers need not check for it first.
    return stmt->run();
}

// The receipt, printer, serial and server settings share this table, so the list holds them all.
// An error partway drops the rows read so far, so a short list is not mistaken for the full one.
Result<std::vector<std::pair<std::string, std::string>>> load_all_settings(Connection& connection) {
    auto stmt = connection.prepare("SELECT key, value FROM settings ORDER BY key");
    if (!stmt) return fail(stmt.error());
    std::vector<std::pair<std::string, std::string>> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return rows;
        rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
}

PrinterSettings load_printer_settings(Connection& connection) {
    PrinterSettings settings;
    auto text = [&](std::string_view key) { return load_setting(connection, key).value_or(std::nullopt); };
    // Only the exact text "on" switches it on; any other stored text means off, and a missing row
    // keeps the default of PrinterSettings.
    if (auto value = text(k_status_query_key)) settings.status_query = *value == "on";
    if (auto value = text(k_watch_key)) settings.watch = *value == "on";
    if (auto value = text(k_encoding_key); value && !value->empty()) settings.encoding = std::move(*value);
    if (auto value = text(k_code_page_number_key)) {
        unsigned number = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
        // The whole text must be a number: "16" is taken, "16x" and the empty text are not. The
        // range is checked before the cast, which would otherwise turn 300 into 44. A refused
        // value leaves the field at its default.
        if (ec == std::errc() && end == value->data() + value->size() && !value->empty() && number <= 255) {
            settings.code_page_number = static_cast<uint8_t>(number);
        }
    }
    return settings;
}

Status upsert_meta(Connection& connection, std::string_view key, std::string_view value) {
    auto stmt = connection.prepare(k_upsert_meta);
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(key, value); !ok) return ok;
    return stmt->run();
}

namespace {

// The saves' outcome as one Status, the lock's failure included.
Status outcome(const Result<Status>& saved) {
    if (!saved) return fail(saved.error());
    return *saved;
}

}  // namespace

Status save_pairing(DbHandle db, std::string token, std::string shop_id) {
    auto saved = db->with_connection([&](Connection& connection) -> Status {
        // The token is protected before the transaction begins, so a failure here has written
        // nothing and the file's write lock is not held meanwhile.
        auto protected_token = platform::protect_token(token);
        if (!protected_token) return fail(protected_token.error());
        // Both or neither: a new token beside the old shop id would be a pairing of no shop.
        return run_in_transaction(connection, [&]() -> Status {
            if (auto ok = upsert_meta(connection, "auth_token", *protected_token); !ok) return ok;
            return upsert_meta(connection, "shop_id", shop_id);
        });
    });
    report_save_failure("pairing", saved);
    return outcome(saved);
}

std::vector<std::string> load_allowed_host_names(Connection& connection) {
    std::vector<std::string> names;
    auto value = load_setting(connection, k_allowed_hosts_key).value_or(std::nullopt);
    if (!value) return names;
    // rest is a view into value, so value has to outlive the loop; the names themselves are copied
    // into the result.
    std::string_view rest = *value;
    while (!rest.empty()) {
        auto space = rest.find(' ');
        // Empty pieces are skipped, so two spaces in a row do not produce an empty name: "a  b"
        // gives "a" and "b". Without a space, substr takes all that is left and the loop ends
        // below.
        if (auto name = rest.substr(0, space); !name.empty()) names.emplace_back(name);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return names;
}

Status save_allowed_host_names(DbHandle db, const std::vector<std::string>& names) {
    std::string value;
    // A space separates the names, so no name may contain one: "a b" would be loaded as two names.
    // An empty list is stored as an empty text and loads as an empty list again.
    for (const auto& name : names) value += (value.empty() ? "" : " ") + name;
    auto saved = db->with_connection(
        [&](Connection& connection) -> Status { return upsert_setting(connection, k_allowed_hosts_key, value); });
    report_save_failure("allowed host names", saved);
    return outcome(saved);
}

Status save_printer_config(DbHandle db, PrinterConfig config) {
    auto saved = db->with_connection([&](Connection& connection) -> Status {
        // The id is fixed at 1, the row load_printer_config reads, so a second save replaces the
        // first instead of adding a row.
        auto stmt = connection.prepare(
            "INSERT INTO printer_config (id, connection_type, printer_address, paper_width) VALUES (1, ?1, ?2, ?3) "
            "ON CONFLICT(id) DO UPDATE SET connection_type = excluded.connection_type, "
            "printer_address = excluded.printer_address, paper_width = excluded.paper_width");
        if (!stmt) return fail(stmt.error());
        if (auto ok = stmt->bind(config.connection_type, config.printer_address, config.paper_width); !ok) return ok;
        return stmt->run();
    });
    report_save_failure("printer config", saved);
    return outcome(saved);
}

Status save_printer_settings(DbHandle db, PrinterSettings settings) {
    auto saved = db->with_connection([&](Connection& connection) -> Status {
        return run_in_transaction(connection, [&]() -> Status {
            if (auto ok = upsert_setting(connection, k_status_query_key, settings.status_query ? "on" : "off"); !ok) {
                return ok;
            }
            // Off is the default and leaves no row, so the table stays as older builds left it.
            if (auto ok = settings.watch ? upsert_setting(connection, k_watch_key, "on")
                                         : delete_setting(connection, k_watch_key);
                !ok) {
                return ok;
            }
            // An empty encoding is stored as it is, but load_printer_settings skips an empty text
            // and keeps its default.
            if (auto ok = upsert_setting(connection, k_encoding_key, settings.encoding); !ok) return ok;
            // Absence is written as an empty text, which overwrites an earlier number; on load it
            // fails to parse and so leaves the field at its default.
            auto number = settings.code_page_number ? std::to_string(*settings.code_page_number) : std::string();
            return upsert_setting(connection, k_code_page_number_key, number);
        });
    });
    report_save_failure("printer settings", saved);
    if (!saved) return fail(saved.error());
    return *saved;
}

Status append_print_jobs(Connection& connection, const std::vector<PrintJobRow>& rows) {
    return run_in_transaction(connection, [&]() -> Status {
        // Prepared once for all rows: bind resets the statement first, so the loop needs no reset
        // of its own.
        auto insert = connection.prepare(
            "INSERT INTO print_jobs (time, kind, invoice_number, copy, bytes, acknowledged, ok, message) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!insert) return fail(insert.error());
        for (const auto& row : rows) {
            // The two calls differ only in the copy number. The bind overloads take an optional
            // text but no optional integer, so NULL has to be passed as std::nullopt, which is a
            // different type. A new column must be added to both calls in the same place.
            auto bound = row.copy ? insert->bind(row.time, row.kind, row.invoice_number, *row.copy, row.bytes,
                                                 row.acknowledged, int64_t{row.ok}, row.message)
                                  : insert->bind(row.time, row.kind, row.invoice_number, std::nullopt, row.bytes,
                                                 row.acknowledged, int64_t{row.ok}, row.message);
            if (!bound) return bound;
            auto stepped = insert->step();
            if (!stepped) return fail(stepped.error());
        }
        // New ids count up from the highest one, so this keeps the newest rows. With a limit of
        // 100 and a highest id of 250, ids up to 150 go and 151 to 250 stay. On an empty table MAX
        // is NULL, the comparison is never true and nothing is deleted. Being in the same
        // transaction, a failed trim also undoes the inserts.
        auto trim = connection.prepare("DELETE FROM print_jobs WHERE id <= (SELECT MAX(id) FROM print_jobs) - ?1");
        if (!trim) return fail(trim.error());
        if (auto ok = trim->bind(k_print_jobs_kept); !ok) return ok;
        auto trimmed = trim->step();
        if (!trimmed) return fail(trimmed.error());
        return {};
    });
}

Result<std::vector<PrintJobRow>> load_print_jobs(Connection& connection, int64_t limit) {
    // The newest job comes first. SQLite takes a negative limit as no limit, and 0 gives an empty
    // list.
    auto stmt = connection.prepare(
        "SELECT id, time, kind, invoice_number, copy, bytes, acknowledged, ok, message FROM print_jobs "
        "ORDER BY id DESC LIMIT ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(limit); !ok) return fail(ok.error());
    std::vector<PrintJobRow> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        PrintJobRow job;
        job.id = stmt->column_int(0);
        job.time = stmt->column_text(1);
        job.kind = stmt->column_text(2);
        // The type is tested so that NULL leaves the field at its default; for the copy number
        // this keeps "none" apart from a stored 0.
        if (stmt->column_type(3) == ColumnType::text) job.invoice_number = stmt->column_text(3);
        if (stmt->column_type(4) == ColumnType::integer) job.copy = stmt->column_int(4);
        job.bytes = stmt->column_int(5);
        job.acknowledged = stmt->column_int(6);
        job.ok = stmt->column_int(7) != 0;
        job.message = stmt->column_text(8);
        rows.push_back(std::move(job));
    }
    return rows;
}

// --- A damaged store -------------------------------------------------------------------

bool is_damaged_store_error(std::string_view error) {
    // SQLite's texts of SQLITE_NOTADB and SQLITE_CORRUPT ("database disk image is
    // malformed", "malformed database schema (...)").
    return error.find("file is not a database") != std::string_view::npos ||
           error.find("malformed") != std::string_view::npos;
}

namespace {

// 20270103T201500Z: the UTC time without the colons that Windows refuses in file names.
std::string compact_utc_now() {
    auto text = text::utc_time_text(std::chrono::system_clock::now());  // 2027-01-03T20:15:00.123+00:00
    std::string out;
    // The first 19 characters are the date and the time to the second; the fraction and the offset
    // are cut off. Dropping the two dashes and two colons leaves 15 characters, and the Z stands
    // in for the +00:00 offset.
    for (char c : text.substr(0, 19)) {
        if (c != '-' && c != ':') out += c;
    }
    return out + "Z";
}

}  // namespace

Result<RepairedStore> repair_store() {
    auto file = database_path();
    auto opened = open_database();
    // An empty moved_aside means that the store opened normally; repaired_store_message chooses
    // its text by it.
    if (opened) return RepairedStore{std::move(*opened), {}};
    // Other failures, such as a locked file or missing rights, say nothing about the contents, so
    // the file stays where it is. The check searches within the text, so it also recognises damage
    // reported through the longer message of migrate.
    if (!is_damaged_store_error(opened.error())) return fail("Store cannot be opened: " + opened.error());
    const std::string aside = file.filename().string() + ".corrupt-" + compact_utc_now();
    std::error_code ec;
    // The failed open has already dropped its connection, so this function holds none on the file
    // while renaming it. The new name is in the same folder, for example
    // local.db.corrupt-20270103T201500Z.
    std::filesystem::rename(file, file.parent_path() / aside, ec);
    if (ec) return fail("Store not moved aside: " + ec.message());
    // Its log files belong to it: a fresh store must not replay them.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        auto companion = file;
        // += appends to the file name without a separator, giving local.db-wal, where / would name
        // an entry below local.db. The suffix goes on the end of the new name as well, so SQLite
        // still finds the log beside the kept file.
        companion += suffix;
        if (std::filesystem::exists(companion, ec)) {
            std::filesystem::rename(companion, file.parent_path() / (aside + suffix), ec);
        }
    }
    log::error(k_log, "Damaged store moved aside as {}; a fresh store takes its place", aside);
    // With the old file out of the way this creates an empty one and runs the whole schema and
    // every migration on it.
    auto fresh = open_database();
    if (!fresh) return fail("Fresh store not created: " + fresh.error());
    return RepairedStore{std::move(*fresh), aside};
}

std::string repaired_store_message(const RepairedStore& repaired) {
    if (repaired.moved_aside.empty()) return "Store opened";
    return "Fresh store started; the damaged file was kept as " + repaired.moved_aside +
           ". Set the printer and pair the till again.";
}

namespace {

constexpr std::string_view k_baud_key = "printer.baud";
constexpr std::string_view k_flow_key = "printer.flow";

}  // namespace

SerialSettings load_serial_settings(Connection& connection) {
    SerialSettings settings;
    auto text = [&](std::string_view key) { return load_setting(connection, key).value_or(std::nullopt); };
    if (auto value = text(k_baud_key)) {
        uint32_t baud = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), baud);
        // Zero and texts with anything after the digits, such as "9600 ", are refused, and the
        // default speed stays.
        if (ec == std::errc() && end == value->data() + value->size() && baud > 0) settings.baud = baud;
    }
    // Only these three words are taken over, so whatever uses the settings meets no other stored
    // word. The comparison is exact, including case.
    if (auto value = text(k_flow_key); value && (*value == "none" || *value == "rts-cts" || *value == "xon-xoff")) {
        settings.flow = std::move(*value);
    }
    return settings;
}

Status save_serial_settings(DbHandle db, SerialSettings settings) {
    auto saved = db->with_connection([&](Connection& connection) -> Status {
        // Speed and flow control describe one line, so they are saved together: a failure on the
        // second leaves the earlier pair in place instead of a mix of old and new.
        return run_in_transaction(connection, [&]() -> Status {
            if (auto ok = upsert_setting(connection, k_baud_key, std::to_string(settings.baud)); !ok) return ok;
            return upsert_setting(connection, k_flow_key, settings.flow);
        });
    });
    report_save_failure("serial line settings", saved);
    return outcome(saved);
}

}  // namespace korvel::db
