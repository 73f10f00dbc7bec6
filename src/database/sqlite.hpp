// A small RAII wrapper of the SQLite C API: a connection that can fail to open,
// statements prepared per call (a Statement owns its sqlite3_stmt and finalizes it) and
// bound positionally with bind(...). A loop reuses one Statement with reset().
// Not thread-safe: the connection is opened with SQLITE_OPEN_NOMUTEX and guarded by
// the Database lock (store.hpp).
#pragma once

#include "runtime/expected.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korvel::db {

class Statement;

// How long a statement waits for another connection's write lock before it fails.
inline constexpr int k_busy_timeout_ms = 5000;

class Connection {
public:
    // Opens with READWRITE | CREATE | URI | NOMUTEX; the error is SQLite's text.
    [[nodiscard]] static Result<Connection> open(const std::string& path);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Runs a batch of statements, stopping at the first that fails; rows are ignored.
    [[nodiscard]] Status exec(const char* sql);
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);

    sqlite3* raw() const { return m_db.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    explicit Connection(sqlite3* db) : m_db(db) {}
    std::unique_ptr<sqlite3, Close> m_db;
};

enum class ColumnType { integer, real, text, blob, null };

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    // Binds parameters ?1, ?2, ... in order. Accepts text, optional text (NULL when
    // empty), integers, doubles and std::nullopt.
    template <class... Args>
    [[nodiscard]] Status bind(const Args&... args) {
        reset();
        int index = 0;
        Status status;
        ((status = status ? bind_one(++index, args) : status), ...);
        return status;
    }

    // Runs the statement to its end (for writes).
    [[nodiscard]] Status run();
    // Steps once: true when a row is ready, false at the end.
    [[nodiscard]] Result<bool> step();
    void reset();

    ColumnType column_type(int column) const;
    std::string column_text(int column) const;
    int64_t column_int(int column) const;

private:
    friend class Connection;
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const;
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}

    [[nodiscard]] Status bind_one(int index, std::string_view value);
    [[nodiscard]] Status bind_one(int index, const std::string& value) {
        return bind_one(index, std::string_view(value));
    }
    [[nodiscard]] Status bind_one(int index, const char* value) { return bind_one(index, std::string_view(value)); }
    [[nodiscard]] Status bind_one(int index, const std::optional<std::string>& value);
    [[nodiscard]] Status bind_one(int index, std::nullopt_t);
    [[nodiscard]] Status bind_one(int index, int64_t value);
    [[nodiscard]] Status bind_one(int index, uint32_t value) { return bind_one(index, static_cast<int64_t>(value)); }
    [[nodiscard]] Status bind_one(int index, int value) { return bind_one(index, static_cast<int64_t>(value)); }
    [[nodiscard]] Status bind_one(int index, double value);

    sqlite3* m_db;
    std::unique_ptr<sqlite3_stmt, Finalize> m_stmt;
};

}  // namespace korvel::db
