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

// Whether anything is at the marker's path (a link is not followed): what is
// there is a marker to carry out, or one to refuse.
bool factory_reset_marker_exists(const std::filesystem::path& db_path);
// Creates the marker (a 0600 file naming the service base of the key that
// goes with the reset), synced with its folder; returns its path. Written
// before anything of the reset is undone, so that a start after a crash at
// any point finishes it. A marker already there for the same base is kept;
// anything else at its path (another marker, a folder, a link) fails the call.
util::Result<std::filesystem::path, std::error_code> write_factory_reset_marker(
    const std::filesystem::path& db_path, std::string_view key_base);
// The key service bases the program writes markers for: its own and the
// recovery self-test's.
bool is_own_key_base(std::string_view key_base);
// The key's service base the marker names: a regular file with no other name
// (not followed through a link, never waited on) of at most a few hundred bytes naming one
// of the program's own bases, or empty (a marker of an older version, which
// stands for `kAppIdentifier`). Anything else is refused: the text says what
// was found, and nothing is to be done by it.
util::Result<std::string, std::string> read_factory_reset_marker(const std::filesystem::path& db_path);

// The folders of the store's private files beside the database (pictures,
// voice clips), removed without following links; failures are logged.
void remove_private_media(const std::filesystem::path& data_dir);

struct DestroyReport {
    std::vector<std::filesystem::path> destroyed;
    std::vector<std::filesystem::path> remaining;
};
// Shreds the database file and its companions; failures are in the report.
DestroyReport destroy_db_files(const std::filesystem::path& db_path);

struct ProbeError {
    // Damaged: the key opened the file (its first page decrypted), but SQLite
    // found the file malformed; no key could do better. Locked, DiskFull,
    // ReadOnly and IoError: the file could not be read for a reason that
    // says nothing about the key.
    enum class Kind { NotDecryptable, CantOpen, KeyRejected, Damaged, Locked, DiskFull, ReadOnly, IoError };
    Kind kind = Kind::CantOpen;
    std::string detail;
    std::string display() const;
};

// Opens the file read-write (creating it only when `create`), applies the key
// with SQLCipher's default derivation and reads sqlite_master once: a wrong
// key shows only at that first read, as "not a database" (NotDecryptable);
// every other failure of that read has its own kind.
util::Result<sql::Connection, ProbeError> probe_db_key(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t, kDbKeyLength> key,
                                                       bool create);

// The seal a clean close leaves beside the database: the files' identity,
// size and modification time as they were after the last write. While it matches,
// nothing has written to them since, so the check at open can be skipped.
inline constexpr std::string_view kIntactSealSuffix = ".intact";
// The private folder the check copies the files into.
inline constexpr std::string_view kIntegrityCheckSuffix = ".integrity-check";

// Whether the seal matches the database files as they are now. The seal is
// removed either way: it speaks for one open only.
bool take_intact_seal(const std::filesystem::path& db_path);
// Records the database files as they are now. Call with no connection open.
void write_intact_seal(const std::filesystem::path& db_path);

// The kind of a failed read or write of the database in `directory`: busy or
// locked, a full disk (an I/O error on a file system with no room left counts
// as one), read-only, other I/O, damage; none for any other code.
std::optional<ProbeError::Kind> failure_kind_of(int sqlite_code, const std::filesystem::path& directory);

// Whether the file system holding `directory` has (next to) no room left.
bool disk_is_full(const std::filesystem::path& directory);

// The whole check without writing a byte of the database or its companions:
// the database and its log are copied into a private folder beside them, and
// the copy is keyed, read and checked (then removed). The error is the
// probe's, with Damaged for a copy that fails the check.
util::Result<void, ProbeError> check_db_aside(const std::filesystem::path& db_path,
                                              std::span<const std::uint8_t, kDbKeyLength> key);

// A read-only connection to the file with the key applied, not yet read (the
// key's derivation happens at the first read, on whichever thread makes it).
util::Result<sql::Connection, ProbeError> open_keyed_read_only(
    const std::filesystem::path& path, std::span<const std::uint8_t, kDbKeyLength> key);

// "PRAGMA quick_check" on an open connection: every page is read and its
// structure checked (not the contents of indexes). The error text names what
// is broken, or the failure of the check itself; nothing is written.
util::Result<void, std::string> check_db_integrity(sql::Connection& connection);

inline constexpr std::string_view kCipherVersionQuery = "PRAGMA cipher_version";
// The first column of the first row when it is a non-empty text, else none.
std::optional<std::string> query_cipher_version(sql::Connection& connection,
                                                std::string_view query = kCipherVersionQuery);

}  // namespace orvane::storage
