#pragma once
// Thin RAII layer over the SQLite C interface, shared by every record family.
//
// Ownership: a Connection owns its sqlite3 handle, a Statement its
// sqlite3_stmt; a Statement must not outlive the Connection it was prepared on.
// Threading: none of these lock. The Store serialises every use of its one
// connection with its mutex; connections of the move to encryption live on
// one thread.
//
// The query helpers below take their statements from the connection's cache:
// each text is prepared once per connection and reset for the next use when
// its Statement goes away, so a hot query pays for parsing and planning once.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/db_error.h"
#include "util/result.h"

namespace orvane::storage::sql {

using Blob = std::span<const std::uint8_t>;

class Statement;

class Connection {
public:
    // At most this many statements stay prepared; the least recently used idle
    // one makes room. Enough for every query of the Store's hot paths.
    static constexpr std::size_t kStatementCacheCapacity = 128;

    Connection() = default;
    explicit Connection(sqlite3* handle) : handle_(handle) {}
    Connection(Connection&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          cache_(std::move(other.cache_)),
          cache_clock_(other.cache_clock_) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens with the given sqlite3_open_v2 flags, then switches on extended
    // result codes and a 5,000 ms busy timeout, as every connection has.
    static DbResult<Connection> open(const std::filesystem::path& path, int flags);

    sqlite3* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // The error the last call on this connection left.
    DbError last_error() const;
    // Runs a batch of statements without parameters.
    DbResult<void> exec(const std::string& batch);
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }
    int changes() const { return sqlite3_changes(handle_); }
    // Finalizes the cached statements, then closes the handle.
    void close();

    // Number of statements held prepared (for tests).
    std::size_t cached_statement_count() const { return cache_.size(); }

private:
    friend class Statement;

    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
        std::uint64_t last_used = 0;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    void clear_cache();
    void evict_one_idle();

    sqlite3* handle_ = nullptr;
    // Node-based, so an entry's address stays put while a Statement uses it.
    std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
    std::uint64_t cache_clock_ = 0;
};

class Statement {
public:
    Statement(Statement&& other) noexcept
        : connection_(other.connection_),
          stmt_(std::exchange(other.stmt_, nullptr)),
          cache_entry_(std::exchange(other.cache_entry_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // A statement of its own, finalized when it goes away.
    static DbResult<Statement> prepare(Connection& connection, std::string_view sql);
    // The connection's prepared statement for this text, prepared on first
    // use; reset and unbound when this Statement goes away. While one is in
    // use, the same text gets a statement of its own.
    static DbResult<Statement> prepare_cached(Connection& connection, std::string_view sql);

    // Parameters are 1-based, as in SQL ("?1").
    DbResult<void> bind(int index, std::int64_t value);
    DbResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    DbResult<void> bind(int index, double value);
    DbResult<void> bind(int index, std::string_view value);
    DbResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    DbResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    DbResult<void> bind(int index, Blob value);
    DbResult<void> bind(int index, const std::vector<std::uint8_t>& value) {
        return bind(index, Blob(value));
    }
    DbResult<void> bind(int index, std::nullptr_t);
    template <class T>
    DbResult<void> bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    // Binds the arguments to ?1, ?2, ... in order.
    template <class... Args>
    DbResult<void> bind_all(const Args&... args) {
        DbResult<void> result;
        [[maybe_unused]] int index = 0;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // One step: true when a row is ready, false when the statement is done.
    DbResult<bool> step();
    // Steps to the end; returns the number of rows changed.
    DbResult<int> run();
    void reset() { sqlite3_reset(stmt_); }

    // Column access on the current row (0-based).
    int column_count() const { return sqlite3_column_count(stmt_); }
    int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
    bool is_null(int i) const { return column_type(i) == SQLITE_NULL; }
    std::string column_name(int i) const;

    // Strict readers: a column of another storage class (NULL included) fails
    // the read, so a query never silently reads a wrong value.
    DbResult<std::int64_t> get_int64(int i) const;
    DbResult<double> get_double(int i) const;  // INTEGER is accepted too
    DbResult<std::string> get_text(int i) const;
    DbResult<std::vector<std::uint8_t>> get_blob(int i) const;
    // NULL reads as none; another wrong class still fails.
    DbResult<std::optional<std::int64_t>> get_optional_int64(int i) const;
    DbResult<std::optional<double>> get_optional_double(int i) const;
    DbResult<std::optional<std::string>> get_optional_text(int i) const;
    DbResult<std::optional<std::vector<std::uint8_t>>> get_optional_blob(int i) const;

    // Lenient readers: an unreadable column (wrong class or NULL) gives the default.
    std::int64_t int64_or(int i, std::int64_t fallback) const;
    // Also gives the default for an integer that does not fit 32 bits.
    std::int32_t int32_or(int i, std::int32_t fallback) const;
    double double_or(int i, double fallback) const;
    std::string text_or(int i, std::string_view fallback) const;

    sqlite3_stmt* get() const { return stmt_; }

private:
    Statement(Connection& connection, sqlite3_stmt* stmt, Connection::CachedStatement* cache_entry = nullptr)
        : connection_(&connection), stmt_(stmt), cache_entry_(cache_entry) {}
    DbError column_type_error(int i, std::string_view wanted) const;
    DbResult<void> check_bind(int rc);

    Connection* connection_;
    sqlite3_stmt* stmt_;
    Connection::CachedStatement* cache_entry_;  // null for a statement of its own
};

// The cached statement with the arguments bound to ?1, ?2, ...
template <class... Args>
DbResult<Statement> prepare_bound(Connection& connection, std::string_view sql, const Args&... args) {
    auto stmt = Statement::prepare_cached(connection, sql);
    if (!stmt) {
        return stmt;
    }
    ORVANE_TRY(bound, stmt->bind_all(args...));
    return stmt;
}

// Prepares, binds the arguments and runs the statement; returns the rows changed.
template <class... Args>
DbResult<int> execute(Connection& connection, std::string_view sql, const Args&... args) {
    ORVANE_TRY(stmt, prepare_bound(connection, sql, args...));
    return stmt->run();
}

// Every row through `reader` (const Statement& -> DbResult<T>); the first
// failing row fails the whole query.
template <class Reader, class... Args>
auto query_rows(Connection& connection, std::string_view sql, Reader&& reader, const Args&... args)
    -> DbResult<std::vector<typename std::invoke_result_t<Reader, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Reader, const Statement&>::value_type;
    ORVANE_TRY(stmt, prepare_bound(connection, sql, args...));
    std::vector<T> rows;
    for (;;) {
        ORVANE_TRY(has_row, stmt->step());
        if (!*has_row) {
            return rows;
        }
        ORVANE_TRY(row, reader(std::as_const(*stmt)));
        rows.push_back(std::move(*row));
    }
}

// The first row through `reader`, none when there is no row.
template <class Reader, class... Args>
auto query_optional(Connection& connection, std::string_view sql, Reader&& reader, const Args&... args)
    -> DbResult<std::optional<typename std::invoke_result_t<Reader, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Reader, const Statement&>::value_type;
    ORVANE_TRY(stmt, prepare_bound(connection, sql, args...));
    ORVANE_TRY(has_row, stmt->step());
    if (!*has_row) {
        return std::nullopt;
    }
    ORVANE_TRY(row, reader(std::as_const(*stmt)));
    return std::optional<T>(std::move(*row));
}

// The integer in the first column of the first row; a missing row fails.
template <class... Args>
DbResult<std::int64_t> query_int64(Connection& connection, std::string_view sql, const Args&... args) {
    ORVANE_TRY(value, query_optional(
                          connection, sql, [](const Statement& row) { return row.get_int64(0); }, args...));
    if (!*value) {
        return std::unexpected(DbError{DbError::Kind::Sqlite, SQLITE_DONE, "query returned no rows"});
    }
    return **value;
}

// A transaction that rolls back unless committed. BEGIN IMMEDIATE takes the
// write lock at once, so a read-then-write inside it cannot be overtaken.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    static DbResult<Transaction> begin(Connection& connection, Mode mode = Mode::Immediate);
    Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    DbResult<void> commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// `name` as a double-quoted SQL identifier, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace orvane::storage::sql
