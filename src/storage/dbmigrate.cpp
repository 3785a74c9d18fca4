#include "storage/dbmigrate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>

#include "util/own_files.h"
#include "util/private_files.h"
#include "util/redact.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace fs = std::filesystem;

namespace {

std::string local_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

MigrationError fail(MigrationError::Kind kind, std::string detail) {
    return MigrationError{kind, std::move(detail)};
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string redacted(const std::string& text) {
    return util::redact_for_log(text);
}

void detach_target(sql::Connection& connection) {
    if (auto detached = connection.exec("DETACH DATABASE target;"); !detached) {
        spdlog::error("[dbmigrate] DETACH 失败（半成品可能仍被占用）: err={}",
                      redacted(detached.error().message));
    }
}

// Also drops a journal the target left, so a later attempt never replays it
// onto a new copy.
void shred_migration_temp(const fs::path& tmp) {
    auto shredded = util::shred_file(tmp);
    if (!shredded && shredded.error() != std::errc::no_such_file_or_directory) {
        spdlog::error("[dbmigrate] 加密半成品销毁失败，仍在盘上: path={} err={}", tmp.string(),
                      redacted(shredded.error().message()));
    }
    for (const auto& sidecar : util::db_sidecar_paths(tmp)) {
        if (exists_no_follow(sidecar)) {
            util::warn_if_failed(util::shred_file(sidecar), "[dbmigrate] 半成品附属文件销毁失败");
        }
    }
}

// Shreds the copy after a failed verification or install, logging `what` when
// it stays on disk.
void shred_temp_logged(const fs::path& tmp, std::string_view what) {
    auto shredded = util::shred_file(tmp);
    if (!shredded) {
        spdlog::error(fmt::runtime(what), tmp.string(), redacted(shredded.error().message()));
    }
}

std::string describe_count(const std::optional<std::int64_t>& count) {
    return count ? fmt::format("Some({})", *count) : std::string("None");
}

std::int64_t total_rows(const TableSnapshot& snapshot) {
    std::int64_t total = 0;
    for (const auto& [name, count] : snapshot.tables) {
        total += count;
    }
    return total;
}

std::optional<MigrationError> verify_copy(const fs::path& tmp,
                                          std::span<const std::uint8_t, kDbKeyLength> key,
                                          const TableSnapshot& before) {
    using Kind = MigrationError::Kind;
    auto head = read_file_head(tmp);
    if (!head) {
        return fail(Kind::VerifyFailed, "目标库未生成");
    }
    if (is_plaintext_header(*head)) {
        return fail(Kind::VerifyFailed, "目标库仍是明文头（导出未生效）");
    }
    auto connection = probe_db_key(tmp, key, false);
    if (!connection) {
        return fail(Kind::VerifyFailed,
                    fmt::format("目标库用本机密钥打不开: {}", connection.error().display()));
    }
    if (!query_cipher_version(*connection)) {
        return fail(Kind::VerifyFailed, "链接的 SQLite 不带 SQLCipher 后端");
    }
    auto after = snapshot_table_counts(*connection);
    if (!after) {
        return after.error();
    }
    if (after->tables != before.tables) {
        return fail(Kind::VerifyFailed, fmt::format("逐表行数不一致: 迁移前 {} 表 {} 行 / 迁移后 {} 表 {} 行",
                                                    before.tables.size(), total_rows(before),
                                                    after->tables.size(), total_rows(*after)));
    }
    if (after->user_messages != before.user_messages) {
        return fail(Kind::VerifyFailed,
                    fmt::format("用户消息总数不一致: {} -> {}", describe_count(before.user_messages),
                                describe_count(after->user_messages)));
    }
    auto stmt = sql::Statement::prepare(*connection, "PRAGMA integrity_check");
    if (!stmt) {
        return fail(Kind::VerifyFailed,
                    fmt::format("完整性自检无法执行: {}", redacted(stmt.error().message)));
    }
    std::vector<std::string> rows;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) {
            return fail(Kind::VerifyFailed,
                        fmt::format("完整性自检读取失败: {}", redacted(has_row.error().message)));
        }
        if (!*has_row) {
            break;
        }
        auto text = stmt->get_text(0);
        if (!text) {
            return fail(Kind::VerifyFailed,
                        fmt::format("完整性自检读取失败: {}", redacted(text.error().message)));
        }
        rows.push_back(std::move(*text));
    }
    if (rows.empty() || rows.front() != "ok") {
        return fail(Kind::VerifyFailed,
                    fmt::format("目标库完整性自检未通过（{} 项）: {}", rows.size(), fmt::join(rows, " / ")));
    }
    return std::nullopt;
}

// Whether `name` belongs to this database and carries the pending-shred infix.
bool is_pending_shred_name(std::string_view name, std::string_view db_name) {
    return name.starts_with(db_name) && name.find(kPendingShredInfix) != std::string_view::npos;
}

std::optional<std::string> utf8_file_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !util::is_valid_utf8(name)) {
        return std::nullopt;
    }
    return name;
}

}  // namespace

std::string MigrationError::display() const {
    switch (kind) {
        case Kind::BackupFailed:
            return fmt::format("[storage/backup-failed] 明文库备份失败，未做任何改动: {}", detail);
        case Kind::AttachFailed:
            return fmt::format("[storage/attach-failed] 加密目标建立失败，明文库保持原样: {}", detail);
        case Kind::ExportFailed:
            return fmt::format("[storage/export-failed] 数据导出失败，明文库保持原样: {}", detail);
        case Kind::VerifyFailed:
            return fmt::format("[storage/verify-failed] 迁移结果核对不通过，明文库保持原样: {}", detail);
        case Kind::InstallFailed:
            break;
    }
    return fmt::format("[storage/install-failed] 加密库安装失败: {}", detail);
}

fs::path unique_backup_path(const fs::path& dir, std::string_view name) {
    fs::path candidate = dir / std::string(name);
    for (int n = 1; exists_no_follow(candidate); ++n) {
        candidate = dir / fmt::format("{}.{}", name, n);
    }
    return candidate;
}

util::Result<TableSnapshot, MigrationError> snapshot_table_counts(sql::Connection& connection) {
    using Kind = MigrationError::Kind;
    auto names = sql::query_rows(
        connection,
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
        [](const sql::Statement& row) { return row.get_text(0); });
    if (!names) {
        return std::unexpected(fail(Kind::VerifyFailed, redacted(names.error().message)));
    }
    TableSnapshot snapshot;
    bool has_messages = false;
    for (const auto& name : *names) {
        auto count = sql::query_int64(connection, "SELECT COUNT(*) FROM " + sql::quote_identifier(name));
        if (!count) {
            return std::unexpected(
                fail(Kind::VerifyFailed, fmt::format("{}: {}", name, redacted(count.error().message))));
        }
        snapshot.tables.emplace_back(name, *count);
        has_messages = has_messages || name == "messages";
    }
    if (has_messages) {
        auto users = sql::query_int64(connection, "SELECT COUNT(*) FROM messages WHERE role = 'user'");
        if (!users) {
            return std::unexpected(
                fail(Kind::VerifyFailed,
                     fmt::format("messages 表存在但用户消息计数失败: {}", users.error().message)));
        }
        snapshot.user_messages = *users;
    }
    return snapshot;
}

std::vector<fs::path> shred_leftover_plaintext(const fs::path& db_path) {
    std::vector<fs::path> destroyed;
    auto db_name = utf8_file_name(db_path);
    if (!db_name) {
        return destroyed;
    }
    std::error_code ec;
    fs::directory_iterator it(db_directory(db_path), ec);
    if (ec) {
        return destroyed;
    }
    std::vector<fs::path> leftovers;
    for (const auto& entry : it) {
        auto name = utf8_file_name(entry.path());
        if (name && is_pending_shred_name(*name, *db_name)) {
            leftovers.push_back(entry.path());
        }
    }
    std::sort(leftovers.begin(), leftovers.end());
    for (const auto& path : leftovers) {
        auto shredded = util::shred_file(path);
        if (shredded) {
            spdlog::error("[dbmigrate] 已销毁上次遗留的明文文件: path={}", path.string());
            destroyed.push_back(path);
        } else {
            spdlog::error("[dbmigrate] 遗留明文销毁失败: path={} err={}", path.string(),
                          redacted(shredded.error().message()));
        }
    }
    return destroyed;
}

std::size_t shred_plaintext_backups(const fs::path& db_path) {
    auto db_name = utf8_file_name(db_path);
    if (!db_name) {
        return 0;
    }
    fs::path dir = db_directory(db_path) / std::string(kBackupDirName);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dir, ec))) {
        // What lies behind it is someone else's, whatever its names say.
        spdlog::warn("[dbmigrate] 明文备份目录 {} 不清理: {}", dir.string(),
                     util::make_error_code(util::OwnFileRefusal::LinkedFolder).message());
        return 0;
    }
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return 0;
    }
    std::size_t count = 0;
    for (const auto& entry : it) {
        auto name = utf8_file_name(entry.path());
        if (!name || !name->starts_with(*db_name) || !is_regular(entry.path())) {
            continue;
        }
        if (auto shredded = util::shred_file(entry.path()); shredded) {
            ++count;
        } else {
            spdlog::error("[dbmigrate] 明文备份销毁失败（下次启动再试）: path={} err={}",
                          entry.path().string(), redacted(shredded.error().message()));
        }
    }
    return count;
}

namespace {

// Private backups of the database and each companion that exists, listed in
// the report; returns the database's backup.
util::Result<fs::path, MigrationError> back_up_plaintext(const fs::path& db_path, const fs::path& backup_dir,
                                                         MigrationReport& report) {
    using Kind = MigrationError::Kind;
    const std::string stamp = local_stamp();
    const std::string db_name = db_file_name(db_path);
    std::error_code ec;
    auto size = fs::file_size(db_path, ec);
    if (ec) {
        return std::unexpected(
            fail(Kind::BackupFailed, fmt::format("原库大小读不到，备份完整性无从校验: path={} err={}",
                                                 db_path.string(), ec.message())));
    }
    fs::path db_backup = unique_backup_path(backup_dir, fmt::format("{}.{}.plaintext", db_name, stamp));
    auto copied = util::copy_private_file(db_path, db_backup);
    if (!copied) {
        return std::unexpected(
            fail(Kind::BackupFailed, fmt::format("复制失败: {}", copied.error().message())));
    }
    if (*copied != size) {
        return std::unexpected(fail(Kind::BackupFailed, fmt::format("备份不完整: {}/{}", *copied, size)));
    }
    report.backups.push_back(db_backup);
    for (const auto& sidecar : util::db_sidecar_paths(db_path)) {
        if (!is_regular(sidecar)) {
            continue;
        }
        auto sidecar_size = fs::file_size(sidecar, ec);
        if (ec) {
            return std::unexpected(
                fail(Kind::BackupFailed, fmt::format("sidecar 大小读不到，退路不完整: path={} err={}",
                                                     sidecar.string(), ec.message())));
        }
        std::string sidecar_name = utf8_file_name(sidecar).value_or("sidecar");
        fs::path target = unique_backup_path(backup_dir, fmt::format("{}.{}", sidecar_name, stamp));
        auto sidecar_copied = util::copy_private_file(sidecar, target);
        if (!sidecar_copied) {
            return std::unexpected(
                fail(Kind::BackupFailed,
                     fmt::format("sidecar 备份失败，迁移中止（明文库原样保留）: path={} err={}",
                                 sidecar.string(), redacted(sidecar_copied.error().message()))));
        }
        if (*sidecar_copied != sidecar_size) {
            return std::unexpected(
                fail(Kind::BackupFailed,
                     fmt::format("sidecar 备份不完整，迁移中止（明文库原样保留）: path={} {}/{}",
                                 sidecar.string(), *sidecar_copied, sidecar_size)));
        }
        report.backups.push_back(target);
    }
    return db_backup;
}

// A leftover copy of an earlier attempt goes first.
util::Result<void, MigrationError> clear_earlier_attempt(const fs::path& tmp) {
    using Kind = MigrationError::Kind;
    std::error_code ec;
    if (!fs::remove(tmp, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(
            fail(Kind::AttachFailed, fmt::format("清理上次加密半成品失败: {}", ec.message())));
    }
    for (const auto& sidecar : util::db_sidecar_paths(tmp)) {
        fs::remove(sidecar, ec);
    }
    return {};
}

// Exports the plaintext database into the encrypted copy at `tmp`; returns
// the table counts taken before the export.
util::Result<TableSnapshot, MigrationError> export_encrypted(
    const fs::path& db_path, const fs::path& tmp, std::span<const std::uint8_t, kDbKeyLength> key) {
    using Kind = MigrationError::Kind;
    auto plain = sql::Connection::open(
        db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!plain) {
        return std::unexpected(
            fail(Kind::AttachFailed, fmt::format("打开明文库失败: {}", redacted(plain.error().message))));
    }
    if (auto folded = plain->exec("PRAGMA wal_checkpoint(FULL);"); !folded) {
        spdlog::error("[dbmigrate] WAL 折叠失败（继续导出，由行数核对兜底）: err={}",
                      redacted(folded.error().message));
    }
    ORVANE_TRY(before, snapshot_table_counts(*plain));
    if (auto attached = sql::execute(*plain, "ATTACH DATABASE ?1 AS target", tmp.string()); !attached) {
        return std::unexpected(fail(
            Kind::AttachFailed, fmt::format("ATTACH 加密目标失败: {}", redacted(attached.error().message))));
    }
    int rc = sqlite3_key_v2(plain->get(), "target", key.data(), static_cast<int>(key.size()));
    if (rc != SQLITE_OK) {
        detach_target(*plain);
        plain->close();
        shred_migration_temp(tmp);
        return std::unexpected(fail(Kind::AttachFailed, fmt::format("sqlite3_key_v2 rc={}", rc)));
    }
    auto exported = sql::query_optional(*plain, "SELECT sqlcipher_export('target')",
                                        [](const sql::Statement&) { return DbResult<int>(0); });
    if (exported) {
        // sqlcipher_export leaves user_version behind; carry it over by hand.
        auto version = sql::query_int64(*plain, "PRAGMA main.user_version");
        if (version && *version != 0) {
            auto set = plain->exec(fmt::format("PRAGMA target.user_version = {};", *version));
            if (!set) {
                exported = std::unexpected(set.error());
            }
        }
    }
    if (!exported) {
        detach_target(*plain);
        plain->close();
        shred_migration_temp(tmp);
        return std::unexpected(fail(Kind::ExportFailed, fmt::format("sqlcipher_export 失败: {}",
                                                                    redacted(exported.error().message))));
    }
    detach_target(*plain);
    return std::move(*before);
}

// Renames the encrypted copy into place, or puts the plaintext back.
util::Result<void, MigrationError> install_encrypted(const fs::path& tmp, const fs::path& db_path,
                                                     const fs::path& aside, const fs::path& db_backup) {
    using Kind = MigrationError::Kind;
    std::error_code ec;
    fs::rename(tmp, db_path, ec);
    if (ec) {
        std::string install_error = ec.message();
        std::error_code back;
        fs::rename(aside, db_path, back);
        if (!back) {
            shred_temp_logged(tmp, "[dbmigrate] 已回滚明文库，但加密半成品未销毁: path={} err={}");
            return std::unexpected(fail(Kind::InstallFailed,
                                        fmt::format("加密库改名就位失败，明文库已回滚: {}", install_error)));
        }
        spdlog::error("[dbmigrate] 回滚失败：明文库暂在 {}（备份 {}），请人工处理", aside.string(),
                      db_backup.string());
        return std::unexpected(fail(Kind::InstallFailed, fmt::format("加密库改名就位失败且回滚失败: {} / {}",
                                                                     install_error, back.message())));
    }
    return {};
}

}  // namespace

util::Result<std::optional<MigrationReport>, MigrationError> migrate_plaintext_db(
    const fs::path& db_path, std::span<const std::uint8_t, kDbKeyLength> key,
    const MigrationStepHook& after_step) {
    using Kind = MigrationError::Kind;
    auto reached = [&](MigrationStep step) {
        if (after_step) {
            after_step(step);
        }
    };

    // 1. Only a file that starts with the plain header is moved.
    auto head = read_file_head(db_path);
    if (!head || !is_plaintext_header(*head)) {
        return std::nullopt;
    }
    spdlog::warn("[dbmigrate] 发现未加密的库，开始一次性迁移: path={}", db_path.string());

    // 2. Backup directory.
    fs::path backup_dir = db_directory(db_path) / std::string(kBackupDirName);
    // The plaintext copies go there: never through a link to somewhere else.
    if (auto made = util::ensure_own_folder(backup_dir); !made) {
        return std::unexpected(
            fail(Kind::BackupFailed,
                 fmt::format("建备份目录失败: {} {}", backup_dir.string(), made.error().message())));
    }

    // 3. Private backups of the database and each companion that exists.
    MigrationReport report;
    ORVANE_TRY(db_backup, back_up_plaintext(db_path, backup_dir, report));
    reached(MigrationStep::Backup);

    // 4. A leftover copy of an earlier attempt goes first.
    fs::path tmp = db_sibling_path(db_path, kEncMigratingSuffix);
    ORVANE_TRY(cleared, clear_earlier_attempt(tmp));

    // 5. Export into the encrypted copy.
    ORVANE_TRY(before, export_encrypted(db_path, tmp, key));
    util::harden_db_files(tmp);
    reached(MigrationStep::Export);

    // 6. Verification against the snapshot taken before the export.
    if (auto mismatch = verify_copy(tmp, key, *before)) {
        shred_temp_logged(
            tmp, "[dbmigrate] 迁移失败后半成品销毁失败（含用户数据副本，下次启动重试）: path={} err={}");
        return std::unexpected(std::move(*mismatch));
    }
    reached(MigrationStep::Verify);

    // 7. The plaintext makes way under a name the next start recognises.
    std::error_code ec;
    fs::path aside = db_sibling_path(db_path, std::string(kPendingShredInfix) + local_stamp());
    std::vector<fs::path> plain_sidecars;
    for (const auto& sidecar : util::db_sidecar_paths(db_path)) {
        if (is_regular(sidecar)) {
            plain_sidecars.push_back(sidecar);
        }
    }
    fs::rename(db_path, aside, ec);
    if (ec) {
        shred_temp_logged(tmp, "[dbmigrate] 让位失败后半成品未销毁: path={} err={}");
        return std::unexpected(
            fail(Kind::InstallFailed, fmt::format("明文库让位改名失败: {}", ec.message())));
    }
    reached(MigrationStep::MakeWay);

    // 8. Plaintext companions.
    // Shreds one plaintext file, counting it as shredded or as residue.
    auto shred_plaintext = [&report](const fs::path& file, std::string_view failure_line) {
        if (auto shredded = util::shred_file(file); shredded) {
            ++report.shredded;
        } else {
            spdlog::error(fmt::runtime(failure_line), file.string(), redacted(shredded.error().message()));
            ++report.residue;
        }
    };
    for (const auto& sidecar : plain_sidecars) {
        shred_plaintext(sidecar, "[dbmigrate] 明文 sidecar 销毁失败: path={} err={}");
    }
    reached(MigrationStep::ShredCompanions);

    // 9. Install, or roll back.
    ORVANE_TRY(installed, install_encrypted(tmp, db_path, aside, *db_backup));
    reached(MigrationStep::Install);

    // 10. The plaintext original.
    util::harden_db_files(db_path);
    shred_plaintext(aside, "[dbmigrate] 明文原件销毁失败（加密库已就位）: path={} err={}");

    // 11.
    report.tables = before->tables.size();
    spdlog::warn("[dbmigrate] 迁移完成: path={} 表数={} 销毁明文文件={} 备份={}", db_path.string(),
                 report.tables, report.shredded, db_backup->string());
    if (report.residue > 0) {
        spdlog::error("[dbmigrate] 仍有明文残留未销毁（下次启动会再试一次）: count={}", report.residue);
    }
    return std::optional<MigrationReport>(std::move(report));
}

std::optional<InterruptedMove> find_interrupted_move(const fs::path& db_path) {
    if (exists_no_follow(db_path)) {
        return std::nullopt;
    }
    InterruptedMove move;
    fs::path tmp = db_sibling_path(db_path, kEncMigratingSuffix);
    if (is_regular(tmp)) {
        move.encrypted_copy = tmp;
    }
    if (auto db_name = utf8_file_name(db_path)) {
        std::error_code ec;
        fs::directory_iterator it(db_directory(db_path), ec);
        if (!ec) {
            for (const auto& entry : it) {
                auto name = utf8_file_name(entry.path());
                if (name && is_pending_shred_name(*name, *db_name) && is_regular(entry.path())) {
                    move.plaintext_asides.push_back(entry.path());
                }
            }
        }
    }
    // The names end in the local time of the move, so the newest sorts last.
    std::sort(move.plaintext_asides.begin(), move.plaintext_asides.end());
    if (!move.encrypted_copy && move.plaintext_asides.empty()) {
        return std::nullopt;
    }
    return move;
}

util::Result<RecoveredAs, ProbeError> recover_interrupted_move(
    const fs::path& db_path, const InterruptedMove& move, std::span<const std::uint8_t, kDbKeyLength> key,
    std::string_view cipher_version_query) {
    std::optional<ProbeError> copy_error;
    if (move.encrypted_copy) {
        auto connection = probe_db_key(*move.encrypted_copy, key, false);
        if (connection && query_cipher_version(*connection, cipher_version_query)) {
            connection->close();
            // Companions under the database's name belong to the plaintext
            // that made way; beside the encrypted file they would be replayed
            // into it.
            for (const auto& sidecar : util::db_sidecar_paths(db_path)) {
                if (exists_no_follow(sidecar)) {
                    util::warn_if_failed(util::shred_file(sidecar), "[dbmigrate] 明文附属文件销毁失败");
                }
            }
            std::error_code ec;
            fs::rename(*move.encrypted_copy, db_path, ec);
            if (ec) {
                return std::unexpected(ProbeError{ProbeError::Kind::CantOpen, ec.message()});
            }
            spdlog::warn("[dbmigrate] 上次迁移中断，已把核对过的加密库装回原位: path={}", db_path.string());
            return RecoveredAs::Encrypted;
        }
        copy_error = connection ? ProbeError{ProbeError::Kind::NotDecryptable, "PRAGMA cipher_version 为空"}
                                : connection.error();
    }
    if (!move.plaintext_asides.empty()) {
        std::error_code ec;
        fs::rename(move.plaintext_asides.back(), db_path, ec);
        if (ec) {
            return std::unexpected(ProbeError{ProbeError::Kind::CantOpen, ec.message()});
        }
        if (move.encrypted_copy) {
            shred_migration_temp(*move.encrypted_copy);
        }
        spdlog::warn("[dbmigrate] 上次迁移中断，明文原库已放回原位，重新迁移: path={}", db_path.string());
        return RecoveredAs::Plaintext;
    }
    return std::unexpected(*copy_error);
}

}  // namespace orvane::storage
