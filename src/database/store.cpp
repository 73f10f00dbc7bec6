#include "database/store.hpp"

#include "platform/data_folder.hpp"
#include "platform/data_protection.hpp"
#include "runtime/log.hpp"

#include <limits>

namespace korvel::db {
namespace {

using log::Target;

constexpr const char* k_pragmas = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";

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

constexpr std::string_view k_upsert_meta =
    "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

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
    const std::string* error = !saved ? &saved.error() : !*saved ? &saved->error() : nullptr;
    if (error) log::error(Target::database, "Failed to save {}: {}", what, *error);
}

}  // namespace

std::filesystem::path database_path() { return platform::user_data_folder() / "korvel-pos" / "local.db"; }

Result<Connection> open_database() {
    auto file = database_path();
    std::error_code ignored;  // a folder that is really missing makes the open fail instead
    std::filesystem::create_directories(file.parent_path(), ignored);
    log::info(Target::database, "SQLite database at: {}", file.string());
    return open_database_at(file);
}

Result<Connection> open_database_at(const std::filesystem::path& file) {
    auto connection = Connection::open(file.string());
    if (!connection) return connection;
    if (auto ok = connection->exec(k_pragmas); !ok) return fail(ok.error());
    if (auto ok = connection->exec(k_schema); !ok) return fail(ok.error());
    return connection;
}

std::optional<Pairing> load_pairing(Connection& connection) {
    auto token = meta_text(connection, "SELECT value FROM sync_meta WHERE key = 'auth_token'");
    auto shop_id = meta_text(connection, "SELECT value FROM sync_meta WHERE key = 'shop_id'");
    if (!token || !shop_id) return std::nullopt;
    return Pairing{platform::unprotect_token(*token), std::move(*shop_id)};
}

Result<PrinterConfig> load_printer_config(Connection& connection) {
    auto stmt = connection.prepare("SELECT connection_type, printer_address, paper_width FROM printer_config WHERE id = 1");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("no printer configuration stored");
    if (stmt->column_type(0) != ColumnType::text) return fail("connection_type is not text");
    auto address_type = stmt->column_type(1);
    if (address_type != ColumnType::text && address_type != ColumnType::null) return fail("printer_address is not text");
    if (stmt->column_type(2) != ColumnType::integer) return fail("paper_width is not an integer");
    auto width = stmt->column_int(2);
    if (width < 0 || width > std::numeric_limits<uint32_t>::max()) return fail("paper_width is out of range");
    PrinterConfig config;
    config.connection_type = stmt->column_text(0);
    if (address_type == ColumnType::text) config.printer_address = stmt->column_text(1);
    config.paper_width = static_cast<uint32_t>(width);
    return config;
}

Status upsert_meta(Connection& connection, std::string_view key, std::string_view value) {
    auto stmt = connection.prepare(k_upsert_meta);
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(key, value); !ok) return ok;
    return stmt->run();
}

void save_pairing(DbHandle db, std::string token, std::string shop_id) {
    auto saved = db->with_connection([&](Connection& connection) -> Status {
        auto protected_token = platform::protect_token(token);
        if (!protected_token) return fail(protected_token.error());
        if (auto ok = upsert_meta(connection, "auth_token", *protected_token); !ok) return ok;
        return upsert_meta(connection, "shop_id", shop_id);
    });
    report_save_failure("pairing", saved);
}

void save_printer_config(DbHandle db, PrinterConfig config) {
    auto saved = db->with_connection([&](Connection& connection) -> Status {
        auto stmt = connection.prepare(
            "INSERT INTO printer_config (id, connection_type, printer_address, paper_width) VALUES (1, ?1, ?2, ?3) "
            "ON CONFLICT(id) DO UPDATE SET connection_type = excluded.connection_type, "
            "printer_address = excluded.printer_address, paper_width = excluded.paper_width");
        if (!stmt) return fail(stmt.error());
        if (auto ok = stmt->bind(config.connection_type, config.printer_address, config.paper_width); !ok) return ok;
        return stmt->run();
    });
    report_save_failure("printer config", saved);
}

}  // namespace korvel::db
