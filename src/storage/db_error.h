#pragma once
// The database error every Store operation reports: the SQLite extended result
// code with its message (for a full disk a text the user can act on rather
// than SQLite's), or a refusal by a rule of the Store's own.

#include <expected>
#include <string>

#include "util/result.h"

namespace orvane::storage {

struct DbError {
    enum class Kind {
        Sqlite,        // the SQL layer failed; `code` is its extended result code
        InvalidQuery,  // the Store refused the request itself and wrote nothing
    };
    Kind kind = Kind::Sqlite;
    int code = 0;
    std::string message;

    // The display text is the message.
    const std::string& display() const { return message; }

    static DbError invalid_query(std::string message) {
        return DbError{Kind::InvalidQuery, 0, std::move(message)};
    }
};

template <class T>
using DbResult = util::Result<T, DbError>;

}  // namespace orvane::storage
