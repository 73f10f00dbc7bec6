/*
 * Implements the Connection and Statement wrappers over the SQLite C calls. A Connection owns the
 * database handle and prepares Statements; each Statement owns its compiled form but only borrows
 * the handle, from which it reads error texts, so it should not be used after its Connection is
 * gone. SQLite result codes become Status or Result values carrying the message.
 */
#include "database/sqlite.hpp"

#include <sqlite3.h>

namespace korvel::db {
namespace {

// The connection's last error, as SQLite words it.
unexpected<std::string> sqlite_error(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

}  // namespace

// sqlite3_close_v2 puts off the real close while statements remain, so the order of destruction
// does not matter.
void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Statement::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Result<Connection> Connection::open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the check: a failed open usually still yields a handle that must be
    // closed. It is null only when SQLite could not allocate one.
    Connection connection(db);
    if (rc != SQLITE_OK) return fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(db, 1);
    // The one-shot commands and the running program share the file: a writer waits for
    // another's transaction to end instead of failing with "database is locked".
    sqlite3_busy_timeout(db, k_busy_timeout_ms);
    return connection;
}

Status Connection::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(m_db.get());
        // SQLite allocated the message, so it is copied first and then released with SQLite's own
        // function.
        sqlite3_free(message);
        return fail(std::move(text));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so `sql` needs no terminating zero. Only the first statement in it is
    // compiled.
    if (sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return sqlite_error(m_db.get());
    }
    return Statement(m_db.get(), stmt);
}

Status Statement::bind_one(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step().
    if (sqlite3_bind_text64(m_stmt.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        return sqlite_error(m_db);
    return {};
}

Status Statement::bind_one(int index, const std::optional<std::string>& value) {
    return value ? bind_one(index, std::string_view(*value)) : bind_one(index, std::nullopt);
}

Status Statement::bind_one(int index, std::nullopt_t) {
    if (sqlite3_bind_null(m_stmt.get(), index) != SQLITE_OK) return sqlite_error(m_db);
    return {};
}

Status Statement::bind_one(int index, int64_t value) {
    if (sqlite3_bind_int64(m_stmt.get(), index, value) != SQLITE_OK) return sqlite_error(m_db);
    return {};
}

Status Statement::bind_one(int index, double value) {
    if (sqlite3_bind_double(m_stmt.get(), index, value) != SQLITE_OK) return sqlite_error(m_db);
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(m_stmt.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(m_db);
}

Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            reset();
            return fail(row.error());
        }
        if (!*row) break;
    }
    reset();
    return {};
}

void Statement::reset() {
    // sqlite3_reset keeps the bindings; clearing them makes a parameter not bound again NULL
    // instead of its former value.
    sqlite3_reset(m_stmt.get());
    sqlite3_clear_bindings(m_stmt.get());
}

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(m_stmt.get(), column)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

std::string Statement::column_text(int column) const {
    // The text is fetched before its length, since fetching may convert the value and change the
    // byte count. NULL gives an empty string.
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt.get(), column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(m_stmt.get(), column))) : std::string();
}

// NULL reads as 0 here; column_type tells them apart.
int64_t Statement::column_int(int column) const { return sqlite3_column_int64(m_stmt.get(), column); }

}  // namespace korvel::db
