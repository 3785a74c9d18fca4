#pragma once
// The one-time move of a plaintext database (written by earlier versions) into
// an encrypted one under the device key, and the recovery of a move that a
// crash interrupted.
//
// The plaintext data always exists somewhere complete: a private backup in
// ".db-backup" first, then the encrypted copy is built beside the database and
// checked table by table before it takes the database's place; the plaintext
// file is shredded only after the swap.
//
// Runs on the opening thread before the Store exists, on connections of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db_files.h"
#include "storage/dbkey.h"
#include "storage/sql.h"
#include "util/result.h"

namespace orvane::storage {

struct MigrationError {
    enum class Kind { BackupFailed, AttachFailed, ExportFailed, VerifyFailed, InstallFailed };
    Kind kind = Kind::BackupFailed;
    std::string detail;
    std::string display() const;
};

struct MigrationReport {
    std::size_t tables = 0;
    std::size_t shredded = 0;                    // plaintext files destroyed
    std::size_t residue = 0;                     // plaintext files still on disk (retried at the next start)
    std::vector<std::filesystem::path> backups;  // the database backup first
};

// The points after which a test may stop the move, as a crash there would.
enum class MigrationStep { Backup, Export, Verify, MakeWay, ShredCompanions, Install };
// Called after each step; a test stops the move by throwing from it.
using MigrationStepHook = std::function<void(MigrationStep)>;

// None when the file does not start with the plaintext header (nothing to do).
util::Result<std::optional<MigrationReport>, MigrationError> migrate_plaintext_db(
    const std::filesystem::path& db_path, std::span<const std::uint8_t, kDbKeyLength> key,
    const MigrationStepHook& after_step = {});

// Shreds every "<name>.plaintext.pending-shred-*" beside the database; returns
// what it destroyed. Failures are logged and the files stay for the next start.
std::vector<std::filesystem::path> shred_leftover_plaintext(const std::filesystem::path& db_path);

// Shreds this database's plaintext copies in ".db-backup"; returns the count.
// A ".db-backup" that is a link is left as it is, logged.
std::size_t shred_plaintext_backups(const std::filesystem::path& db_path);

struct TableSnapshot {
    std::vector<std::pair<std::string, std::int64_t>> tables;  // by name, "sqlite_" tables left out
    std::optional<std::int64_t> user_messages;                 // none without a `messages` table
};
util::Result<TableSnapshot, MigrationError> snapshot_table_counts(sql::Connection& connection);

// The first of dir/name, dir/name.1, dir/name.2, ... that does not exist.
std::filesystem::path unique_backup_path(const std::filesystem::path& dir, std::string_view name);

// What a move interrupted between making way and installing left behind: the
// database path is missing while the encrypted copy and/or the plaintext file
// under its pending-shred name still exist.
struct InterruptedMove {
    std::optional<std::filesystem::path> encrypted_copy;
    std::vector<std::filesystem::path> plaintext_asides;  // newest last
};
std::optional<InterruptedMove> find_interrupted_move(const std::filesystem::path& db_path);

enum class RecoveredAs { Encrypted, Plaintext };
// Puts the right file back at the database path before anything is shredded:
// the encrypted copy when it opens under the key and the library has the
// cipher (it was verified before the plaintext made way), else the newest
// plaintext file (the move then runs again). With neither usable nothing is
// touched and the encrypted copy's probe error is returned.
util::Result<RecoveredAs, ProbeError> recover_interrupted_move(
    const std::filesystem::path& db_path, const InterruptedMove& move,
    std::span<const std::uint8_t, kDbKeyLength> key, std::string_view cipher_version_query);

}  // namespace orvane::storage
