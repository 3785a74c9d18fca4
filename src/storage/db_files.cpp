#include "storage/db_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "util/app_identity.h"
#include "util/own_files.h"
#include "util/private_files.h"
#include "util/redact.h"
#include "util/regular_file.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace fs = std::filesystem;

namespace {
constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
}

std::optional<std::vector<std::uint8_t>> read_file_head(const fs::path& path) {
    // O_NONBLOCK: a FIFO in the database's place must not hold the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::uint8_t> head(32);
    std::size_t got = 0;
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    return head;
}

bool is_plaintext_header(std::span<const std::uint8_t> head) {
    return head.size() >= 16 && std::memcmp(head.data(), kPlainHeader, 16) == 0;
}

DbFileState db_file_state(const fs::path& path) {
    auto head = read_file_head(path);
    if (!head) {
        return DbFileState::Missing;
    }
    if (head->size() < 16) {
        return DbFileState::Empty;
    }
    return is_plaintext_header(*head) ? DbFileState::Plaintext : DbFileState::Encrypted;
}

std::string db_file_name(const fs::path& db_path) {
    std::string name = db_path.filename().string();
    if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
        return "memory.db";
    }
    return name;
}

fs::path db_directory(const fs::path& db_path) {
    fs::path parent = db_path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

fs::path db_sibling_path(const fs::path& db_path, std::string_view suffix) {
    return db_directory(db_path) / (db_file_name(db_path) + std::string(suffix));
}

bool factory_reset_marker_exists(const fs::path& db_path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(db_sibling_path(db_path, kFactoryResetSuffix), ec));
}

bool is_own_key_base(std::string_view key_base) {
    return key_base == kAppIdentifier || key_base == kRecoverySmokeKeyBase;
}

namespace {

// A base is a short dotted name: anything longer is no marker of ours.
constexpr std::size_t kMaxMarkerBytes = 256;

struct MarkerRefusal {
    std::error_code code;
    std::string why;
};

// The marker's text for a log line: printable ASCII as it is, the rest as \xNN.
std::string shown_marker_text(std::string_view text) {
    std::string shown;
    for (unsigned char c : text.substr(0, 64)) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            shown.push_back(static_cast<char>(c));
        } else {
            shown += fmt::format("\\x{:02x}", c);
        }
    }
    return text.size() > 64 ? shown + "…" : shown;
}

util::Result<std::string, MarkerRefusal> read_marker(const fs::path& marker) {
    auto fd = util::open_own_file_for_reading(marker);
    if (!fd) {
        return std::unexpected(MarkerRefusal{fd.error(), fd.error().message()});
    }
    // The program renames a new file into place: another name came from elsewhere.
    struct stat opened {};
    if (::fstat(fd->get(), &opened) != 0 || opened.st_nlink > 1) {
        const std::error_code refused = make_error_code(util::OwnFileRefusal::OtherNames);
        return std::unexpected(MarkerRefusal{refused, refused.message()});
    }
    std::string text(kMaxMarkerBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::error_code error(errno, std::system_category());
            return std::unexpected(MarkerRefusal{error, error.message()});
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (text.size() > kMaxMarkerBytes) {
        return std::unexpected(MarkerRefusal{std::make_error_code(std::errc::file_too_large),
                                             fmt::format("longer than {} bytes", kMaxMarkerBytes)});
    }
    if (text.empty()) {
        return std::string(kAppIdentifier);
    }
    if (!is_own_key_base(text)) {
        return std::unexpected(
            MarkerRefusal{std::make_error_code(std::errc::invalid_argument),
                          fmt::format("names no key of this program: \"{}\"", shown_marker_text(text))});
    }
    return text;
}

}  // namespace

util::Result<std::string, std::string> read_factory_reset_marker(const fs::path& db_path) {
    auto base = read_marker(db_sibling_path(db_path, kFactoryResetSuffix));
    if (!base) {
        return std::unexpected(std::move(base.error().why));
    }
    return std::move(*base);
}

util::Result<fs::path, std::error_code> write_factory_reset_marker(const fs::path& db_path,
                                                                   std::string_view key_base) {
    fs::path marker = db_sibling_path(db_path, kFactoryResetSuffix);
    if (!is_own_key_base(key_base)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (factory_reset_marker_exists(db_path)) {
        auto named = read_marker(marker);
        if (named && *named == key_base) {
            return marker;
        }
        // Whatever lies there would not carry this reset out: nothing of it
        // may be undone.
        const std::string why = named ? fmt::format("names the key base {}", *named) : named.error().why;
        spdlog::error("[dbmigrate] 恢复出厂标记的位置已被占着，这次不清除: path={} 原因={}", marker.string(),
                      why);
        return std::unexpected(named ? std::make_error_code(std::errc::file_exists) : named.error().code);
    }
    ORVANE_TRY(dir, util::ensure_private_dir(db_directory(db_path)));
    ORVANE_TRY(written, util::write_private_file_atomic(
                            marker, std::span(reinterpret_cast<const std::uint8_t*>(key_base.data()),
                                              key_base.size())));
    return marker;
}

void remove_private_media(const fs::path& data_dir) {
    for (const char* folder : {"images", "voice"}) {
        std::error_code ec;
        fs::remove_all(data_dir / folder, ec);
        if (ec) {
            spdlog::warn("[factory-reset] {} 没删干净: {}", folder, ec.message());
        }
    }
}

DestroyReport destroy_db_files(const fs::path& db_path) {
    DestroyReport report;
    std::vector<fs::path> files{db_path};
    for (auto& sidecar : util::db_sidecar_paths(db_path)) {
        files.push_back(std::move(sidecar));
    }
    for (const auto& file : files) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(file, ec))) {
            continue;
        }
        auto shredded = util::shred_file(file);
        if (!fs::exists(fs::symlink_status(file, ec))) {
            report.destroyed.push_back(file);
            continue;
        }
        report.remaining.push_back(file);
        std::string why = shredded ? std::string("remove 返回成功但文件仍存在")
                                   : util::redact_for_log(shredded.error().message());
        spdlog::error("[dbmigrate] 库文件销毁未成功，仍在盘上: path={} err={}", file.string(), why);
    }
    return report;
}

std::string ProbeError::display() const {
    switch (kind) {
        case Kind::NotDecryptable:
            return fmt::format("[storage/not-decryptable] 库无法用本机密钥解开: {}", detail);
        case Kind::CantOpen:
            return fmt::format("[storage/cant-open] 库文件打不开: {}", detail);
        case Kind::Damaged:
            return fmt::format("[storage/damaged] 库已用本机密钥解开，但文件已损坏: {}", detail);
        case Kind::Locked:
            return fmt::format("[storage/locked] 库被别的程序锁住: {}", detail);
        case Kind::DiskFull:
            return fmt::format("[storage/disk-full] 磁盘已满: {}", detail);
        case Kind::ReadOnly:
            return fmt::format("[storage/read-only] 库文件不可写: {}", detail);
        case Kind::IoError:
            return fmt::format("[storage/io-error] 读写库文件出错: {}", detail);
        case Kind::KeyRejected:
            break;
    }
    return fmt::format("[storage/key-rejected] 设置密钥失败: {}", detail);
}

namespace {
// Opens with `flags` and applies the key; nothing is read yet. Without
// SQLite's own lock per connection: each of ours is used by one thread at a
// time (the Store's under its mutex for a whole call), and that lock, taken
// again by every column read, cost a fifth of reading 10,000 facts.
util::Result<sql::Connection, ProbeError> open_keyed(const fs::path& path, int flags,
                                                     std::span<const std::uint8_t, kDbKeyLength> key) {
    auto connection = sql::Connection::open(path, flags | SQLITE_OPEN_NOMUTEX);
    if (!connection) {
        return std::unexpected(ProbeError{ProbeError::Kind::CantOpen, connection.error().message});
    }
    int rc = sqlite3_key(connection->get(), key.data(), static_cast<int>(key.size()));
    if (rc != SQLITE_OK) {
        return std::unexpected(
            ProbeError{ProbeError::Kind::KeyRejected, fmt::format("sqlite3_key rc={}", rc)});
    }
    return std::move(*connection);
}
}  // namespace

util::Result<sql::Connection, ProbeError> probe_db_key(const fs::path& path,
                                                       std::span<const std::uint8_t, kDbKeyLength> key,
                                                       bool create) {
    ORVANE_TRY(connection, open_keyed(path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), key));
    auto count = sql::query_int64(*connection, "SELECT count(*) FROM sqlite_master");
    if (!count) {
        // A wrong key fails on the first page as "not a database"; anything
        // else (a malformed file, a lock, a full disk) says nothing against
        // the key, and must never read as a lost one.
        auto kind = failure_kind_of(count.error().code, db_directory(path));
        return std::unexpected(
            ProbeError{kind.value_or(ProbeError::Kind::NotDecryptable), count.error().message});
    }
    return std::move(*connection);
}

util::Result<sql::Connection, ProbeError> open_keyed_read_only(
    const fs::path& path, std::span<const std::uint8_t, kDbKeyLength> key) {
    return open_keyed(path, SQLITE_OPEN_READONLY, key);
}

bool disk_is_full(const fs::path& directory) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) {
        return false;
    }
    // Less than a few pages: SQLite cannot grow its log or index by one step.
    const unsigned long long free_bytes =
        static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
    return free_bytes < 64ull * 1024ull;
}

std::optional<ProbeError::Kind> failure_kind_of(int sqlite_code, const fs::path& directory) {
    switch (sqlite_code & 0xff) {
        case SQLITE_NOTADB:
            return std::nullopt;
        case SQLITE_CORRUPT:
            return ProbeError::Kind::Damaged;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ProbeError::Kind::Locked;
        case SQLITE_FULL:
            return ProbeError::Kind::DiskFull;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ProbeError::Kind::ReadOnly;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
            return disk_is_full(directory) ? ProbeError::Kind::DiskFull : ProbeError::Kind::IoError;
        default:
            return std::nullopt;
    }
}

namespace {

// The size and modification time of the database and its log: a copy taken
// while they changed is no copy of either state.
std::string content_stamp(const fs::path& db_path) {
    std::string stamp;
    for (const fs::path& file : {db_path, db_sibling_path(db_path, "-wal")}) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) == 0) {
            stamp += fmt::format("{} {}.{:09};", info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        } else {
            stamp += "-;";
        }
    }
    return stamp;
}

ProbeError copy_error(const std::error_code& error, const fs::path& directory) {
    const bool full = error == std::errc::no_space_on_device || disk_is_full(directory);
    return ProbeError{full ? ProbeError::Kind::DiskFull : ProbeError::Kind::IoError,
                      fmt::format("检查用副本没能复制: {}", error.message())};
}

// A private folder of its own beside the database, gone again at the end.
class AsideFolder {
public:
    explicit AsideFolder(fs::path path) : path_(std::move(path)) { remove(); }
    ~AsideFolder() { remove(); }
    AsideFolder(const AsideFolder&) = delete;
    AsideFolder& operator=(const AsideFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    void remove() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path path_;
};

}  // namespace

util::Result<void, ProbeError> check_db_aside(const fs::path& db_path,
                                              std::span<const std::uint8_t, kDbKeyLength> key) {
    const fs::path directory = db_directory(db_path);
    AsideFolder aside(db_sibling_path(db_path, kIntegrityCheckSuffix));
    if (auto made = util::ensure_own_folder(aside.path()); !made) {
        return std::unexpected(copy_error(made.error(), directory));
    }
    const fs::path copy = aside.path() / db_file_name(db_path);
    const fs::path log = db_sibling_path(db_path, "-wal");
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        const std::string before = content_stamp(db_path);
        if (auto copied = util::copy_private_file(db_path, copy); !copied) {
            return std::unexpected(copy_error(copied.error(), directory));
        }
        std::error_code ec;
        const fs::path copy_log = db_sibling_path(copy, "-wal");
        fs::remove(copy_log, ec);
        if (fs::exists(fs::symlink_status(log, ec))) {
            if (auto copied = util::copy_private_file(log, copy_log); !copied) {
                return std::unexpected(copy_error(copied.error(), directory));
            }
        }
        if (content_stamp(db_path) == before || attempt == kAttempts) {
            break;
        }
    }
    // The copy is the one written to when SQLite folds its log back.
    ORVANE_TRY(connection, probe_db_key(copy, key, false));
    if (auto intact = check_db_integrity(*connection); !intact) {
        return std::unexpected(ProbeError{ProbeError::Kind::Damaged, intact.error()});
    }
    return {};
}

namespace {

// One line per file that exists: name, device, inode, size and modification
// time, which every write moves (unlike the change time, a chmod leaves it,
// and the start tightens the modes of the data directory each time).
std::string db_files_fingerprint(const fs::path& db_path) {
    std::vector<fs::path> files{db_path};
    for (auto& sidecar : util::db_sidecar_paths(db_path)) {
        files.push_back(std::move(sidecar));
    }
    std::string text;
    for (const auto& file : files) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            continue;
        }
        text += fmt::format("{} {} {} {} {}.{:09}\n", file.filename().string(), info.st_dev, info.st_ino,
                            info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    }
    return text;
}

}  // namespace

bool take_intact_seal(const fs::path& db_path) {
    const fs::path seal = db_sibling_path(db_path, kIntactSealSuffix);
    // A few lines; anything larger or not a file of ours vouches for nothing.
    constexpr std::size_t kMaxSealBytes = 64 * 1024;
    auto read = util::read_regular_file(seal, kMaxSealBytes, util::Links::Refuse);
    if (!read || !*read) {
        if (!read) {
            spdlog::warn("[storage] integrity seal not used: {}", read.error());
        }
        std::error_code ec;
        fs::remove(seal, ec);
        return false;
    }
    const std::string recorded = (*read)->truncated ? std::string() : std::move((*read)->bytes);
    std::error_code ec;
    fs::remove(seal, ec);
    if (ec) {
        // A seal that cannot go could vouch for a later, damaged file.
        spdlog::warn("[storage] integrity seal not removed, checking anyway: {}", ec.message());
        return false;
    }
    return !recorded.empty() && recorded == db_files_fingerprint(db_path);
}

void write_intact_seal(const fs::path& db_path) {
    std::string text = db_files_fingerprint(db_path);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = util::write_private_file_atomic(db_sibling_path(db_path, kIntactSealSuffix), bytes);
        !written) {
        // Only costs the next start a full check.
        spdlog::warn("[storage] integrity seal not written: {}", written.error().message());
    }
}

util::Result<void, std::string> check_db_integrity(sql::Connection& connection) {
    // The first row is "ok" alone, or the first of up to ten findings.
    auto findings = sql::query_rows(connection, "PRAGMA quick_check(10)",
                                    [](const sql::Statement& row) { return row.get_text(0); });
    if (!findings) {
        return std::unexpected(fmt::format("PRAGMA quick_check: {}", findings.error().message));
    }
    if (findings->size() == 1 && findings->front() == "ok") {
        return {};
    }
    std::string text = findings->empty() ? std::string("no result") : findings->front();
    if (findings->size() > 1) {
        text += fmt::format(" (+{} more)", findings->size() - 1);
    }
    return std::unexpected(fmt::format("PRAGMA quick_check: {}", text));
}

std::optional<std::string> query_cipher_version(sql::Connection& connection, std::string_view query) {
    auto version =
        sql::query_optional(connection, query, [](const sql::Statement& row) { return row.get_text(0); });
    if (!version || !*version || (*version)->empty()) {
        return std::nullopt;
    }
    return **version;
}

}  // namespace orvane::storage
