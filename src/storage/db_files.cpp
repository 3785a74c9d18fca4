#include "storage/db_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/private_files.h"
#include "util/redact.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace fs = std::filesystem;

namespace {
constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
}

std::optional<std::vector<std::uint8_t>> read_file_head(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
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
    return fs::is_regular_file(db_sibling_path(db_path, kFactoryResetSuffix), ec);
}

util::Result<fs::path, std::error_code> write_factory_reset_marker(const fs::path& db_path) {
    fs::path marker = db_sibling_path(db_path, kFactoryResetSuffix);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(marker, ec))) {
        return marker;
    }
    ORVANE_TRY(dir, util::ensure_private_dir(db_directory(db_path)));
    ORVANE_TRY(written, util::write_private_file(marker, {}));
    return marker;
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
        case Kind::KeyRejected:
            break;
    }
    return fmt::format("[storage/key-rejected] 设置密钥失败: {}", detail);
}

util::Result<sql::Connection, ProbeError> probe_db_key(const fs::path& path,
                                                       std::span<const std::uint8_t, kDbKeyLength> key,
                                                       bool create) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    auto connection = sql::Connection::open(path, flags);
    if (!connection) {
        return std::unexpected(ProbeError{ProbeError::Kind::CantOpen, connection.error().message});
    }
    int rc = sqlite3_key(connection->get(), key.data(), static_cast<int>(key.size()));
    if (rc != SQLITE_OK) {
        return std::unexpected(
            ProbeError{ProbeError::Kind::KeyRejected, fmt::format("sqlite3_key rc={}", rc)});
    }
    auto count = sql::query_int64(*connection, "SELECT count(*) FROM sqlite_master");
    if (!count) {
        return std::unexpected(ProbeError{ProbeError::Kind::NotDecryptable, count.error().message});
    }
    return std::move(*connection);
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
