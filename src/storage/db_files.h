#pragma once
// The database file and the files beside it: what its first bytes say, the
// sibling names, the factory-reset marker, destruction of the database files,
// and the key probe that proves a key opens a file.
//
// All functions are free of shared state and may run on any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/dbkey.h"
#include "storage/sql.h"
#include "util/result.h"

namespace orvane::storage {

inline constexpr std::string_view kFactoryResetSuffix = ".factory-reset-pending";
inline constexpr std::string_view kEncMigratingSuffix = ".enc-migrating";
inline constexpr std::string_view kPendingShredInfix = ".plaintext.pending-shred-";
inline constexpr std::string_view kBackupDirName = ".db-backup";

enum class DbFileState { Missing, Empty, Plaintext, Encrypted };

// Up to the first 32 bytes; none when the file cannot be opened for reading.
std::optional<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& path);
// Whether a head starts with "SQLite format 3" and a zero byte.
bool is_plaintext_header(std::span<const std::uint8_t> head);
DbFileState db_file_state(const std::filesystem::path& path);

// The database's file name, "memory.db" when the path has no UTF-8 file name.
std::string db_file_name(const std::filesystem::path& db_path);
// The database's directory, "." when the path has none.
std::filesystem::path db_directory(const std::filesystem::path& db_path);
// In the database's directory: the file name followed directly by `suffix`.
std::filesystem::path db_sibling_path(const std::filesystem::path& db_path, std::string_view suffix);

bool factory_reset_marker_exists(const std::filesystem::path& db_path);
// Creates the marker (an empty 0600 file) unless it is there; returns its path.
util::Result<std::filesystem::path, std::error_code> write_factory_reset_marker(
    const std::filesystem::path& db_path);

struct DestroyReport {
    std::vector<std::filesystem::path> destroyed;
    std::vector<std::filesystem::path> remaining;
};
// Shreds the database file and its companions; failures are in the report.
DestroyReport destroy_db_files(const std::filesystem::path& db_path);

struct ProbeError {
    enum class Kind { NotDecryptable, CantOpen, KeyRejected };
    Kind kind = Kind::CantOpen;
    std::string detail;
    std::string display() const;
};

// Opens the file read-write (creating it only when `create`), applies the key
// with SQLCipher's default derivation and reads sqlite_master once: a wrong
// key shows only at that first read.
util::Result<sql::Connection, ProbeError> probe_db_key(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t, kDbKeyLength> key,
                                                       bool create);

inline constexpr std::string_view kCipherVersionQuery = "PRAGMA cipher_version";
// The first column of the first row when it is a non-empty text, else none.
std::optional<std::string> query_cipher_version(sql::Connection& connection,
                                                std::string_view query = kCipherVersionQuery);

}  // namespace orvane::storage
