#include "storage/sql.h"
#include "util/result.h"

#include <fmt/format.h>

#include <limits>

namespace orvane::storage::sql {

namespace {

// SQLite's words for a full disk ("database or disk is full") tell the user
// neither what was lost nor what to do, and a store error's message is what
// the pages show.
constexpr std::string_view kDiskFullText =
    "磁盘空间满了，刚才的内容没能存下。腾出一些空间后再试一次就好，之前的记忆都还在。";

DbError sqlite_error(int code, const char* message) {
    if ((code & 0xff) == SQLITE_FULL) {
        return DbError{DbError::Kind::Sqlite, code, std::string(kDiskFullText)};
    }
    return DbError{DbError::Kind::Sqlite, code, message != nullptr ? message : ""};
}

DbError error_of(sqlite3* db, int rc) {
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    return sqlite_error(code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// Wraps a successful read in an optional (GCC 12's expected has no transform).
template <class T>
DbResult<std::optional<T>> optional_of(DbResult<T> value) {
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return std::optional<T>(std::move(*value));
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
        cache_clock_ = other.cache_clock_;
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::clear_cache() {
    for (auto& [text, entry] : cache_) {
        sqlite3_finalize(entry.stmt);
    }
    cache_.clear();
}

void Connection::evict_one_idle() {
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (!it->second.in_use &&
            (oldest == cache_.end() || it->second.last_used < oldest->second.last_used)) {
            oldest = it;
        }
    }
    if (oldest != cache_.end()) {
        sqlite3_finalize(oldest->second.stmt);
        cache_.erase(oldest);
    }
}

void Connection::close() {
    clear_cache();
    if (handle_ != nullptr) {
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
}

DbResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    Connection connection(handle);
    if (rc != SQLITE_OK) {
        return std::unexpected(error_of(handle, rc));
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, 5000);
    return connection;
}

DbError Connection::last_error() const {
    return error_of(handle_, SQLITE_ERROR);
}

DbResult<void> Connection::exec(const std::string& batch) {
    char* message = nullptr;
    int rc = sqlite3_exec(handle_, batch.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        DbError error = error_of(handle_, rc);
        if (message != nullptr) {
            error = sqlite_error(error.code, message);
        }
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

DbResult<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(connection.get(), rc));
    }
    if (stmt == nullptr) {
        return std::unexpected(DbError::invalid_query("empty statement"));
    }
    return Statement(connection, stmt);
}

DbResult<Statement> Statement::prepare_cached(Connection& connection, std::string_view sql) {
    auto found = connection.cache_.find(sql);
    if (found != connection.cache_.end()) {
        if (found->second.in_use) {
            return prepare(connection, sql);
        }
        found->second.in_use = true;
        found->second.last_used = ++connection.cache_clock_;
        return Statement(connection, found->second.stmt, &found->second);
    }
    auto fresh = prepare(connection, sql);
    if (!fresh) {
        return fresh;
    }
    if (connection.cache_.size() >= Connection::kStatementCacheCapacity) {
        connection.evict_one_idle();
        if (connection.cache_.size() >= Connection::kStatementCacheCapacity) {
            return fresh;  // every entry is in use: this one stays uncached
        }
    }
    auto [entry, inserted] = connection.cache_.try_emplace(
        std::string(sql), Connection::CachedStatement{fresh->stmt_, true, ++connection.cache_clock_});
    (void)inserted;  // the text was not found above, so it is new
    sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
    return Statement(connection, stmt, &entry->second);
}

Statement::~Statement() {
    if (stmt_ == nullptr) {
        return;
    }
    if (cache_entry_ == nullptr) {
        sqlite3_finalize(stmt_);
        return;
    }
    // A statement left mid-step would keep its read transaction open and hold
    // back checkpoints.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_entry_->in_use = false;
}

DbResult<void> Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) {
        return std::unexpected(error_of(connection_->get(), rc));
    }
    return {};
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

DbResult<void> Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

DbResult<void> Statement::bind(int index, std::string_view value) {
    return check_bind(
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Statement::bind(int index, Blob value) {
    // A zero-length blob is still a blob, never NULL.
    static const std::uint8_t kEmpty = 0;
    const void* data = value.empty() ? &kEmpty : value.data();
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

DbResult<void> Statement::bind(int index, std::nullptr_t) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

DbResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    DbError error = error_of(connection_->get(), rc);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(error));
}

DbResult<int> Statement::run() {
    for (;;) {
        ORVANE_TRY(has_row, step());
        if (!*has_row) {
            return connection_->changes();
        }
    }
}

std::string Statement::column_name(int i) const {
    const char* name = sqlite3_column_name(stmt_, i);
    return name != nullptr ? name : "";
}

DbError Statement::column_type_error(int i, std::string_view wanted) const {
    return DbError{DbError::Kind::Sqlite, SQLITE_MISMATCH,
                   fmt::format("column {} ({}) is {}, expected {}", i, column_name(i),
                               storage_class_name(column_type(i)), wanted)};
}

DbResult<std::int64_t> Statement::get_int64(int i) const {
    if (column_type(i) != SQLITE_INTEGER) {
        return std::unexpected(column_type_error(i, "INTEGER"));
    }
    return sqlite3_column_int64(stmt_, i);
}

DbResult<double> Statement::get_double(int i) const {
    int type = column_type(i);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        return std::unexpected(column_type_error(i, "REAL"));
    }
    return sqlite3_column_double(stmt_, i);
}

DbResult<std::string> Statement::get_text(int i) const {
    if (column_type(i) != SQLITE_TEXT) {
        return std::unexpected(column_type_error(i, "TEXT"));
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return std::string(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

DbResult<std::vector<std::uint8_t>> Statement::get_blob(int i) const {
    if (column_type(i) != SQLITE_BLOB) {
        return std::unexpected(column_type_error(i, "BLOB"));
    }
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
    return data != nullptr ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

DbResult<std::optional<std::int64_t>> Statement::get_optional_int64(int i) const {
    if (is_null(i)) {
        return std::optional<std::int64_t>();
    }
    return optional_of(get_int64(i));
}

DbResult<std::optional<double>> Statement::get_optional_double(int i) const {
    if (is_null(i)) {
        return std::nullopt;
    }
    return optional_of(get_double(i));
}

DbResult<std::optional<std::string>> Statement::get_optional_text(int i) const {
    if (is_null(i)) {
        return std::nullopt;
    }
    return optional_of(get_text(i));
}

DbResult<std::optional<std::vector<std::uint8_t>>> Statement::get_optional_blob(int i) const {
    if (is_null(i)) {
        return std::optional<std::vector<std::uint8_t>>();
    }
    return optional_of(get_blob(i));
}

std::int64_t Statement::int64_or(int i, std::int64_t fallback) const {
    return get_int64(i).value_or(fallback);
}

std::int32_t Statement::int32_or(int i, std::int32_t fallback) const {
    const auto value = get_int64(i);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return fallback;
    }
    return static_cast<std::int32_t>(*value);
}

double Statement::double_or(int i, double fallback) const {
    return get_double(i).value_or(fallback);
}

std::string Statement::text_or(int i, std::string_view fallback) const {
    return get_text(i).value_or(std::string(fallback));
}

DbResult<Transaction> Transaction::begin(Connection& connection, Mode mode) {
    ORVANE_TRY(started, connection.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(connection);
}

Transaction::~Transaction() {
    if (connection_ != nullptr) {
        // A failed ROLLBACK leaves nothing to do: SQLite rolls back on close.
        (void)connection_->exec("ROLLBACK");
    }
}

DbResult<void> Transaction::commit() {
    if (connection_ == nullptr) {
        return std::unexpected(DbError::invalid_query("transaction already finished"));
    }
    auto done = connection_->exec("COMMIT");
    if (done) {
        connection_ = nullptr;
    }
    return done;
}

std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace orvane::storage::sql
