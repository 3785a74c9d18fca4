// orvane-db: opens the database of the current environment the way the
// program does (data directory from the XDG variables, the key store chosen
// as at start) for tests and for people inspecting their own database.
//
//   orvane-db open           prints "ok", or the error's kind code and text
//   orvane-db sql "<stmt>"   prints the result rows, one per line, columns tab-separated
//
// Exits 0 on success, 1 on a failure, 2 on a usage error.

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/key_store_select.h"
#include "platform/posix/paths.h"
#include "storage/raw_connection.h"
#include "storage/store.h"

namespace {

using orvane::storage::sql::Statement;

std::string cell_text(const Statement& row, int i) {
    switch (row.column_type(i)) {
        case SQLITE_NULL:
            return "NULL";
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(row.get(), i));
        case SQLITE_FLOAT:
            return fmt::format("{}", sqlite3_column_double(row.get(), i));
        case SQLITE_BLOB: {
            auto blob = row.get_blob(i).value_or(std::vector<std::uint8_t>());
            std::string hex = "x'";
            for (auto byte : blob) {
                hex += fmt::format("{:02x}", byte);
            }
            return hex + "'";
        }
        default:
            return row.text_or(i, "");
    }
}

int usage() {
    std::fputs("usage: orvane-db open | orvane-db sql \"<statement>\"\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::string_view command = argv[1];
    if (!(command == "open" && argc == 2) && !(command == "sql" && argc == 3)) {
        return usage();
    }
    spdlog::set_default_logger(spdlog::stderr_logger_mt("orvane-db"));

    auto data_dir = orvane::platform::data_dir();
    auto keys = orvane::platform::open_default_key_store(data_dir);
    if (!keys) {
        std::fputs(fmt::format("key-unavailable\t{}\n", keys.error().detail).c_str(), stdout);
        return 1;
    }
    auto store = orvane::storage::Store::open(orvane::storage::Store::db_path_in(data_dir), **keys);
    if (!store) {
        std::fputs(fmt::format("{}\t{}\n", orvane::storage::db_open_error_kind(store.error().kind),
                               store.error().display())
                       .c_str(),
                   stdout);
        return 1;
    }
    if (command == "open") {
        std::fputs("ok\n", stdout);
        return 0;
    }
    auto printed = (*store)->with_connection([&](orvane::storage::sql::Connection& connection) {
        auto stmt = Statement::prepare(connection, argv[2]);
        if (!stmt) {
            return orvane::storage::DbResult<void>(std::unexpected(stmt.error()));
        }
        for (;;) {
            auto has_row = stmt->step();
            if (!has_row) {
                return orvane::storage::DbResult<void>(std::unexpected(has_row.error()));
            }
            if (!*has_row) {
                return orvane::storage::DbResult<void>();
            }
            std::string line;
            for (int i = 0; i < stmt->column_count(); ++i) {
                if (i > 0) {
                    line += '\t';
                }
                line += cell_text(*stmt, i);
            }
            line += '\n';
            std::fputs(line.c_str(), stdout);
        }
    });
    if (!printed) {
        std::fputs(fmt::format("sqlite\t{}\n", printed.error().display()).c_str(), stderr);
        return 1;
    }
    return 0;
}
