#include "storage/store.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "platform/posix/thread_priority.h"
#include "storage/db_files.h"
#include "storage/dbkey.h"
#include "storage/schema.h"
#include "storage/store_family.h"
#include "util/app_identity.h"
#include "util/private_files.h"
#include "util/redact.h"
#include "util/result.h"

namespace orvane::storage {

namespace fs = std::filesystem;

namespace {

using Kind = StoreOpenError::Kind;

StoreOpenError open_error(Kind kind, std::string path, std::string detail) {
    return StoreOpenError{kind, std::move(path), std::move(detail)};
}

StoreOpenError key_unavailable(const DbKeyError& error) {
    StoreOpenError open = open_error(Kind::KeyUnavailable, "", error.display());
    open.key_store_failure = error.key_store_failure;
    return open;
}

StoreOpenError from_probe(const ProbeError& error, const std::string& path) {
    switch (error.kind) {
        case ProbeError::Kind::NotDecryptable:
            return open_error(Kind::KeyRejected, path, error.display());
        case ProbeError::Kind::CantOpen:
            return open_error(Kind::CantOpen, path, error.display());
        case ProbeError::Kind::Damaged:
            return open_error(Kind::Damaged, path, error.display());
        case ProbeError::Kind::Locked:
            return open_error(Kind::Locked, path, error.display());
        case ProbeError::Kind::DiskFull:
            return open_error(Kind::DiskFull, path, error.display());
        case ProbeError::Kind::ReadOnly:
            return open_error(Kind::ReadOnly, path, error.display());
        case ProbeError::Kind::IoError:
            return open_error(Kind::IoError, path, error.display());
        case ProbeError::Kind::KeyRejected:
            break;
    }
    return open_error(Kind::KeyUnavailable, "", error.display());
}

// A failed statement after the key was proven: its own kind when the cause is
// one of the file system's, else Sqlite.
StoreOpenError from_statement(const DbError& error, const fs::path& db_path, const std::string& path) {
    auto kind = failure_kind_of(error.code, db_directory(db_path));
    if (!kind || *kind == ProbeError::Kind::NotDecryptable) {
        return open_error(Kind::Sqlite, "", error.message);
    }
    return from_probe(ProbeError{*kind, error.message}, path);
}

// A pending factory reset, finished whatever point it reached before: the
// database files, the key, the pictures and voice clips, and only then the
// marker, so a crash on the way leaves it for the next start.
util::Result<void, StoreOpenError> consume_factory_reset_marker(const fs::path& db_path,
                                                                const std::string& path,
                                                                platform::KeyStore& keys) {
    // Read before anything goes: a marker that is not one the program wrote
    // (another program's key base, garbage, a link, a FIFO, a second name of
    // another file) is left for a person to look at, and the store stays closed.
    auto named = read_factory_reset_marker(db_path);
    if (!named) {
        const fs::path marker = db_sibling_path(db_path, kFactoryResetSuffix);
        spdlog::error(
            "[dbmigrate] 恢复出厂标记不认得，没按它删任何东西（原样留着，请人工查看）: path={} 原因={}",
            marker.string(), named.error());
        return std::unexpected(
            open_error(Kind::ForeignResetMarker, path,
                       fmt::format("{} {}", util::redact_for_log(marker.string()), named.error())));
    }
    const std::string key_base = std::move(*named);
    DestroyReport report = destroy_db_files(db_path);
    if (!report.remaining.empty()) {
        spdlog::error("[dbmigrate] 恢复出厂标记仍在，但库文件删不掉（下个进程会重试）: remaining={}",
                      report.remaining.size());
        return std::unexpected(open_error(
            Kind::CantOpen, path,
            fmt::format("恢复出厂后旧库文件仍被占用、未能销毁（{} 个）；标记已保留，请完全退出应用后重新打开",
                        report.remaining.size())));
    }
    if (auto deleted = delete_db_key(keys, key_base); !deleted) {
        spdlog::error("[dbmigrate] 恢复出厂标记仍在，但旧的设备密钥删不掉（下次启动重试）: {}",
                      deleted.error().display());
        return std::unexpected(key_unavailable(deleted.error()));
    }
    remove_private_media(db_directory(db_path));
    fs::path marker = db_sibling_path(db_path, kFactoryResetSuffix);
    std::error_code ec;
    fs::remove(marker, ec);
    if (ec) {
        spdlog::error("[dbmigrate] 恢复出厂标记删除失败: path={} err={}", marker.string(),
                      util::redact_for_log(ec.message()));
        return std::unexpected(
            open_error(Kind::CantOpen, path, fmt::format("恢复出厂标记处理失败: {}", ec.message())));
    }
    spdlog::warn("[dbmigrate] 按恢复出厂标记销毁旧库完成: path={} 销毁文件={}", db_path.string(),
                 report.destroyed.size());
    spdlog::warn("[storage] 恢复出厂：旧库文件已覆零销毁 {} 个，接下来以新的设备密钥重建",
                 report.destroyed.size());
    return {};
}

void shred_leftovers_logged(const fs::path& db_path, const std::string& path) {
    auto destroyed = shred_leftover_plaintext(db_path);
    if (!destroyed.empty()) {
        spdlog::warn("[storage] 补删上次未销毁的明文原件: count={} path={}", destroyed.size(), path);
    }
}

std::uintmax_t empty_file_size(const fs::path& db_path) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(db_path, ec);
    return ec ? 0 : size;
}

void log_versions(sql::Connection& connection, const std::string& cipher_version) {
    auto version = sql::query_optional(connection, "SELECT sqlite_version()",
                                       [](const sql::Statement& row) { return row.get_text(0); });
    spdlog::debug("[storage] sqlite_version={} cipher_version={}",
                  version && *version ? **version : std::string("?"), cipher_version);
}

// Write-ahead logging: a commit syncs the log once instead of the journal and
// the database, and a reader no longer blocks the writer. synchronous FULL
// syncs the log at every commit, so an acknowledged record survives a power
// cut. Checkpoints stay SQLite's automatic passive one after a commit that
// takes the log past 1,000 pages, run inside that Store call: the one
// connection of the process never holds a snapshot open across calls, so the
// checkpoint completes and the log starts over; journal_size_limit cuts the
// file back after a burst such as the legacy import.
constexpr std::string_view kJournalPragmas =
    "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 1000; PRAGMA journal_size_limit = 4194304;";

// 16 MiB of decrypted pages instead of SQLite's 2 MiB: the tables a chat
// turn reads (the persona's messages, profile items and impressions; at
// 10,000 remembered facts the profile alone is about 3 MiB) stay decrypted
// between queries. Pages are only allocated as they are read.
constexpr std::string_view kPageCachePragma = "PRAGMA cache_size = -16384";

void log_check_passed(std::chrono::steady_clock::time_point began) {
    spdlog::debug(
        "[storage] integrity check passed in {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count());
}

void use_write_ahead_log(sql::Connection& connection) {
    auto mode = sql::query_optional(connection, "PRAGMA journal_mode = WAL",
                                    [](const sql::Statement& row) { return row.get_text(0); });
    if (!mode || !*mode || **mode != "wal") {
        // The rollback journal still keeps every record; only speed is lost.
        spdlog::warn("[storage] WAL 模式未生效，沿用回滚日志: {}",
                     !mode ? mode.error().message : (*mode ? **mode : std::string("?")));
    }
    if (auto set = connection.exec(std::string(kJournalPragmas)); !set) {
        spdlog::warn("[storage] 日志参数设置失败: {}", set.error().message);
    }
}

}  // namespace

std::string_view db_open_error_kind(Kind kind) {
    switch (kind) {
        case Kind::KeyRejected:
            return "key-rejected";
        case Kind::MigrationFailed:
            return "migration-failed";
        case Kind::KeyUnavailable:
            return "key-unavailable";
        case Kind::CipherBackendMissing:
            return "cipher-backend-missing";
        case Kind::CantOpen:
            return "cant-open";
        case Kind::Locked:
            return "locked";
        case Kind::DiskFull:
            return "disk-full";
        case Kind::ReadOnly:
            return "read-only";
        case Kind::IoError:
            return "io-error";
        case Kind::Damaged:
            return "damaged";
        case Kind::ForeignResetMarker:
            return "foreign-reset-marker";
        case Kind::Sqlite:
            break;
    }
    return "sqlite";
}

std::string_view db_open_error_message(Kind kind) {
    switch (kind) {
        case Kind::KeyRejected:
            return "这台设备打不开你的记忆了：解开它的本机钥匙已经不在了（换过设备或重装过就会这样）。可以清"
                   "空记忆，重新开始。";
        case Kind::MigrationFailed:
            return "记忆库的加密升级没做完：你的原文件和备份都还在，下次打开会自动再试一次。";
        case Kind::KeyUnavailable:
            return "这台设备取不出打开记忆要用的本机钥匙，记忆暂时打不开。可以清空记忆，重新开始。";
        case Kind::CipherBackendMissing:
            return "这个安装包缺了加密组件，为保护你的隐私，它不会以明文方式运行。";
        case Kind::CantOpen:
            return "记忆库文件一时读不到（多半正被别的程序占着）。稍后再打开试试，也可以清空记忆重新开始。";
        case Kind::Locked:
            return "记忆库正被别的程序占着（比如备份工具，或另一个还开着的 Orvane），"
                   "这次没能打开。关掉占用它的程序后再打开就好，记忆都还在。";
        case Kind::DiskFull:
            return "磁盘空间满了，记忆库这次没能打开。"
                   "腾出一些空间后再打开就好，记忆都还在。";
        case Kind::ReadOnly:
            return "记忆库所在的位置现在写不进去（只读，或权限不够），这次没能打开。"
                   "恢复写入权限后再打开就好，记忆都还在。";
        case Kind::IoError:
            return "读记忆库时磁盘出了错，这次没能打开，库文件没有被改动。"
                   "检查一下磁盘后再打开试试。";
        case Kind::Damaged:
            return "记忆库文件损坏了。为了不让损失扩大，这次没有打开它，也没有改动它。"
                   "请先把数据目录里的 memory.db 连同旁边的 -wal、-shm 文件一起备份，再设法修复。";
        case Kind::ForeignResetMarker:
            return "数据目录里放恢复出厂标记的位置（memory.db.factory-reset-pending）有一样不是 Orvane "
                   "留下的东西，所以没有照它删任何东西，记忆库这次也没打开。"
                   "把它挪走或删掉后再打开就好，记忆都还在。";
        case Kind::Sqlite:
            break;
    }
    return "记忆库没能准备好，这次打不开。可以清空记忆，重新开始。";
}

std::string StoreOpenError::detail_display() const {
    switch (kind) {
        case Kind::KeyRejected:
            return fmt::format("密文库无法用本机设备密钥解密（换过设备/重装/钥匙串项丢失）: {} · {}", path,
                               detail);
        case Kind::MigrationFailed:
            return fmt::format("明文库迁移为加密库失败（原库未改动）: {} · {}", path, detail);
        case Kind::KeyUnavailable:
            return fmt::format("设备绑定密钥不可用: {}", detail);
        case Kind::CipherBackendMissing:
            return fmt::format("缺少 SQLCipher 后端: {}", detail);
        case Kind::CantOpen:
            return fmt::format("库文件打不开: {} · {}", path, detail);
        case Kind::Locked:
            return fmt::format("库文件被别的程序锁住: {} · {}", path, detail);
        case Kind::DiskFull:
            return fmt::format("磁盘已满，库文件读写不了: {} · {}", path, detail);
        case Kind::ReadOnly:
            return fmt::format("库文件不可写: {} · {}", path, detail);
        case Kind::IoError:
            return fmt::format("库文件读写出错: {} · {}", path, detail);
        case Kind::Damaged:
            return fmt::format("库文件已损坏（密钥无误）: {} · {}", path, detail);
        case Kind::ForeignResetMarker:
            return fmt::format("恢复出厂标记不认得，已原样留着，库没有打开: {} · {}", path, detail);
        case Kind::Sqlite:
            break;
    }
    return fmt::format("SQLite 错误: {}", detail);
}

std::string StoreOpenError::display() const {
    return fmt::format("[storage/{}] {}", db_open_error_kind(kind), detail_display());
}

fs::path Store::db_path_in(const fs::path& data_dir) {
    return data_dir / std::string(kDbFileName);
}

detail::StoreFamily::StoreFamily(Store& store)
    : store_(store), mutex_(store.mutex_), connection_(store.connection_) {}

void detail::StoreFamily::note_profile_write() {
    store_.note_profile_write();
}

Store::~Store() {
    {
        std::lock_guard lock(check_mutex_);
        if (check_handle_ != nullptr) {
            sqlite3_interrupt(check_handle_);
        }
    }
    if (checker_.joinable()) {
        checker_.join();
    }
    {
        // Before the Store's own connection: the last connection to close
        // is the one that folds the log into the database.
        std::lock_guard lock(readers_mutex_);
        readers_.clear();
    }
    if (damaged_.load()) {
        // Closing would fold the log into the damaged file: the connection is
        // kept open until the process ends, and no seal is written.
        static auto* kept_open = new std::vector<sql::Connection>();
        kept_open->push_back(std::move(connection_));
        return;
    }
    connection_.close();
    // The last connection to close checkpoints the log and removes it; a log
    // still there means another connection has the files open and may still
    // write, so this close cannot vouch for them.
    std::error_code ec;
    const bool log_left = fs::exists(fs::symlink_status(db_sibling_path(db_path_, "-wal"), ec));
    if (opened_ && !log_left) {
        write_intact_seal(db_path_);
    }
}

void Store::open_readers(std::span<const std::uint8_t, kDbKeyLength> key) {
    // Up to four parts at once; a one-core machine reads on one connection.
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t wanted = cores >= 2 ? std::min<std::size_t>(4, cores) : 0;
    std::lock_guard lock(readers_mutex_);
    for (std::size_t i = 0; i < wanted; ++i) {
        auto opened = open_keyed_read_only(db_path_, key);
        if (!opened) {
            // Only speed is lost: the reads run on the Store's own connection.
            spdlog::warn("[storage] 只读连接没能打开: {}", opened.error().display());
            readers_.clear();
            return;
        }
        readers_.push_back(std::move(*opened));
    }
}

void Store::start_integrity_check(sql::Connection check) {
    std::lock_guard lock(check_mutex_);
    check_handle_ = check.get();
    checker_ =
        std::thread([this, check = std::move(check)]() mutable { run_integrity_check(std::move(check)); });
}

void Store::run_integrity_check(sql::Connection check) {
    platform::lower_current_thread_priority();
    const auto begin = std::chrono::steady_clock::now();
    auto intact = check_db_integrity(check);
    const bool interrupted = !intact && sqlite3_errcode(check.get()) == SQLITE_INTERRUPT;
    {
        std::lock_guard lock(check_mutex_);
        check_handle_ = nullptr;
    }
    check.close();
    if (interrupted) {
        spdlog::debug("[storage] background integrity check broken off");
    } else if (intact) {
        spdlog::debug(
            "[storage] background integrity check passed in {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                .count());
    } else {
        report_damage(intact.error());
    }
    std::lock_guard lock(check_mutex_);
    check_finished_ = true;
    check_done_.notify_all();
}

void Store::report_damage(const std::string& detail) {
    {
        std::lock_guard lock(mutex_);
        damaged_.store(true);
        // From here on every write fails; what is there stays as it is.
        if (auto stopped = connection_.exec("PRAGMA query_only = 1"); !stopped) {
            spdlog::error("[storage] 停写失败: {}", stopped.error().message);
        }
    }
    StoreOpenError error = open_error(Kind::Damaged, util::redact_for_log(db_path_.string()), detail);
    spdlog::error("[storage] 后台完整性检查发现库已损坏，已停止写入: {}", error.display());
    std::function<void(const StoreOpenError&)> handler;
    {
        std::lock_guard lock(check_mutex_);
        damage_ = error;
        handler = on_damage_;
    }
    if (handler) {
        handler(error);
    }
}

void Store::set_damage_handler(std::function<void(const StoreOpenError&)> handler) {
    std::optional<StoreOpenError> found;
    {
        std::lock_guard lock(check_mutex_);
        on_damage_ = handler;
        found = damage_;
    }
    if (found && handler) {
        handler(*found);
    }
}

void Store::wait_for_integrity_check() {
    if (!checker_.joinable()) {
        return;
    }
    std::unique_lock lock(check_mutex_);
    check_done_.wait(lock, [this] { return check_finished_; });
}

util::Result<std::shared_ptr<Store>, StoreOpenError> Store::open(const fs::path& db_path,
                                                                 platform::KeyStore& keys,
                                                                 const StoreOpenOptions& options) {
    const std::string path = util::redact_for_log(db_path.string());

    // 1. Directory.
    fs::path parent = db_path.parent_path();
    if (!parent.empty()) {
        if (auto made = util::ensure_private_dir(parent); !made) {
            return std::unexpected(open_error(Kind::CantOpen, "", made.error().message()));
        }
    }

    // 2. Pending factory reset.
    if (factory_reset_marker_exists(db_path)) {
        ORVANE_TRY(consumed, consume_factory_reset_marker(db_path, path, keys));
    }

    // 3. Leftover plaintext. When a move to encryption was interrupted after
    // the plaintext made way, the file under its pending-shred name may be the
    // only complete copy: it waits until the right file is back in place.
    std::optional<InterruptedMove> interrupted = find_interrupted_move(db_path);
    if (!interrupted) {
        shred_leftovers_logged(db_path, path);
    }

    // 4.
    DbFileState state = db_file_state(db_path);

    // 5. Device key. A fresh key can only fail to open an encrypted file, so
    // none is created for one.
    const std::string service = db_key_service();
    // The preflight's read is the key read: a Secret Service round trip is
    // most of what the open costs besides the one key derivation.
    std::optional<DbKeyRead> first_read = keychain_preflight(keys, service);
    bool encrypted_only =
        state == DbFileState::Encrypted || (interrupted && interrupted->plaintext_asides.empty());
    auto obtained = obtain_db_key(keys, service, !encrypted_only, std::move(first_read));
    if (!obtained) {
        return std::unexpected(key_unavailable(obtained.error()));
    }
    if (!*obtained) {
        return std::unexpected(open_error(
            Kind::KeyRejected, path, "钥匙串中没有本机设备密钥；库已加密，新建的密钥也解不开它，因此未新建"));
    }
    const DbKey key = std::move((*obtained)->first);
    spdlog::info("[storage] 设备绑定密钥就绪: fp={}", db_key_fingerprint(key.bytes()));

    // The interrupted move first puts the right file back; only then may
    // leftovers be shredded.
    bool encrypted_this_open = false;
    if (interrupted) {
        auto recovered =
            recover_interrupted_move(db_path, *interrupted, key.bytes(), options.cipher_version_query);
        if (!recovered) {
            return std::unexpected(from_probe(recovered.error(), path));
        }
        encrypted_this_open = *recovered == RecoveredAs::Encrypted;
        shred_leftovers_logged(db_path, path);
        state = db_file_state(db_path);
    }

    // Taken before the probe opens the file: opening may add companions.
    const bool sealed = state == DbFileState::Encrypted && take_intact_seal(db_path);

    // Nothing is written into a damaged file, and the check itself writes
    // nothing: after a crash or an outside change the files are checked on a
    // copy before SQLite opens them at all (closing the only connection would
    // fold the log into a damaged file and remove it). Files unchanged since
    // a clean close open at once and are checked in the background.
    const auto check_began = std::chrono::steady_clock::now();
    if (state == DbFileState::Encrypted && !sealed) {
        if (auto intact = check_db_aside(db_path, key.bytes()); !intact) {
            return std::unexpected(from_probe(intact.error(), path));
        }
        log_check_passed(check_began);
    }

    // Before SQLite opens anything: it gives the log and the shared-memory
    // index the database file's mode, and once it has the file open no
    // descriptor of it may be opened and closed (that drops its locks).
    if (state == DbFileState::Missing) {
        util::warn_if_failed(util::create_private_file(db_path), "[storage] 库文件预建失败");
    }
    util::harden_db_files(db_path);

    // 6. Open by state.
    util::Result<sql::Connection, ProbeError> probed = std::unexpected(ProbeError{});
    switch (state) {
        case DbFileState::Empty:
            spdlog::warn(
                "[storage] database file shorter than its header, replaced by a new database: "
                "size={} path={}",
                empty_file_size(db_path), path);
            [[fallthrough]];
        case DbFileState::Missing:
            probed = probe_db_key(db_path, key.bytes(), true);
            break;
        case DbFileState::Plaintext: {
            (void)shred_leftover_plaintext(db_path);
            auto moved = migrate_plaintext_db(db_path, key.bytes(), options.after_migration_step);
            if (!moved) {
                return std::unexpected(open_error(Kind::MigrationFailed, path, moved.error().display()));
            }
            if (*moved) {
                const MigrationReport& report = **moved;
                spdlog::warn("[storage] 明文库已升级为整库加密: tables={} shredded={} residue={}",
                             report.tables, report.shredded, report.residue);
                encrypted_this_open = true;
            }
            probed = probe_db_key(db_path, key.bytes(), false);
            break;
        }
        case DbFileState::Encrypted:
            probed = probe_db_key(db_path, key.bytes(), false);
            break;
    }
    if (!probed) {
        return std::unexpected(from_probe(probed.error(), path));
    }
    sql::Connection connection = std::move(*probed);

    // 7. Never run on an unencrypted database.
    auto cipher = query_cipher_version(connection, options.cipher_version_query);
    if (!cipher) {
        return std::unexpected(
            open_error(Kind::CipherBackendMissing, "", "PRAGMA cipher_version 为空 ⇒ 链接的不是 SQLCipher"));
    }
    log_versions(connection, *cipher);

    // A file this open made (new, or just moved to encryption) is checked on
    // its one connection: no earlier run can have left damage in it.
    if (state != DbFileState::Encrypted) {
        if (auto intact = check_db_integrity(connection); !intact) {
            return std::unexpected(open_error(Kind::Damaged, path, intact.error()));
        }
        log_check_passed(check_began);
    }

    // The background check's connection, keyed now while the key is here.
    std::optional<sql::Connection> check;
    if (sealed) {
        spdlog::debug("[storage] files unchanged since the last clean close: checked in the background");
        auto opened = open_keyed_read_only(db_path, key.bytes());
        if (opened) {
            check.emplace(std::move(*opened));
        } else {
            spdlog::warn("[storage] 后台完整性检查没能开始: {}", opened.error().display());
        }
    }

    use_write_ahead_log(connection);
    if (auto set = connection.exec(std::string(kPageCachePragma)); !set) {
        // Only speed is lost.
        spdlog::warn("[storage] 页缓存设置失败: {}", set.error().message);
    }

    // 8. After the journal mode, so the log files are there to be restricted;
    // by path only, never through a descriptor of the open files.
    util::harden_db_files(db_path);

    // 9-11. Schema and migrations under the lock.
    std::shared_ptr<Store> store(new Store(db_path, std::move(connection)));
    {
        std::lock_guard lock(store->mutex_);
        // A new database gets its schema and column steps in one transaction:
        // one sync instead of one per statement.
        std::optional<sql::Transaction> fresh;
        if (state == DbFileState::Missing || state == DbFileState::Empty) {
            auto begun = sql::Transaction::begin(store->connection_);
            if (!begun) {
                return std::unexpected(from_statement(begun.error(), db_path, path));
            }
            fresh.emplace(std::move(*begun));
        }
        if (auto created = store->connection_.exec(schema_script()); !created) {
            return std::unexpected(from_statement(created.error(), db_path, path));
        }
        if (auto migrated = run_migrations(store->connection_); !migrated) {
            return std::unexpected(from_statement(migrated.error(), db_path, path));
        }
        if (fresh) {
            if (auto committed = fresh->commit(); !committed) {
                return std::unexpected(from_statement(committed.error(), db_path, path));
            }
        }
    }

    store->open_readers(key.bytes());
    store->opened_ = true;
    if (check) {
        store->start_integrity_check(std::move(*check));
    }

    // The plaintext backups stay until an open after the move succeeds, as
    // the user was told when a move failed.
    if (!encrypted_this_open) {
        if (std::size_t shredded = shred_plaintext_backups(db_path); shredded > 0) {
            spdlog::warn("[storage] 加密前的明文备份已销毁: count={}", shredded);
        }
    }
    return store;
}

}  // namespace orvane::storage
