#pragma once
// Helpers of the storage tests: log capture, hand-made database files of
// older versions, file inspection.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/db_files.h"
#include "storage/dbkey.h"
#include "storage/raw_connection.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace orvane::storage::testing {

namespace fs = std::filesystem;

// Collects every line logged while it lives, with its level.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture() : sink_(std::make_shared<Sink>()) {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    std::vector<Line> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    // Lines that contain `needle`.
    std::vector<Line> matching(std::string_view needle) const {
        std::vector<Line> found;
        for (auto& line : lines()) {
            if (line.text.find(needle) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    bool contains(std::string_view needle) const { return !matching(needle).empty(); }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<Line> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

inline void run_sql(sql::Connection& connection, const std::string& batch) {
    auto done = connection.exec(batch);
    ASSERT_TRUE(done) << done.error().message;
}

// A plaintext database as an earlier version wrote it.
inline void make_plain_db(const fs::path& path, const std::string& batch) {
    fs::create_directories(path.parent_path());
    auto connection = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(connection) << connection.error().message;
    run_sql(*connection, batch);
}

// An encrypted database under `key`, filled by `batch`.
inline void make_encrypted_db(const fs::path& path, std::span<const std::uint8_t, kDbKeyLength> key,
                              const std::string& batch) {
    fs::create_directories(path.parent_path());
    auto connection = probe_db_key(path, key, true);
    ASSERT_TRUE(connection) << connection.error().display();
    run_sql(*connection, batch);
}

inline DbKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, kDbKeyLength> bytes;
    bytes.fill(fill);
    return DbKey(bytes);
}

inline platform::SecretBytes secret_of(const DbKey& key) {
    return {key.bytes().begin(), key.bytes().end()};
}

inline std::int64_t count_of(Store& store, const std::string& query) {
    return store.with_connection([&](sql::Connection& c) { return sql::query_int64(c, query).value_or(-1); });
}

inline unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file under `dir` whose first bytes are the plaintext header,
// leaving out the backup directory.
inline std::vector<fs::path> plaintext_files_outside_backups(const fs::path& dir) {
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == kBackupDirName) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && db_file_state(it->path()) == DbFileState::Plaintext) {
            found.push_back(it->path());
        }
    }
    return found;
}

inline std::size_t files_in(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return 0;
    }
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace orvane::storage::testing
