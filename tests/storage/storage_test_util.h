#pragma once
// Helpers of the storage tests: log capture, hand-made database files of
// older versions, file inspection.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Runs `body` in a forked child and kills the child with SIGKILL as soon as
// the body calls its `report` argument, as a crash would end it: report never
// returns, so whatever the body holds open stays open and nothing is closed or
// checkpointed. True when the body reported success.
using KillPoint = std::function<void(bool ok)>;
inline bool run_then_kill(const std::function<void(const KillPoint& report)>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        KillPoint report = [&](bool ok) {
            char byte = ok ? 1 : 0;
            (void)!write(fds[1], &byte, 1);
            for (;;) {
                pause();
            }
        };
        try {
            body(report);
        } catch (...) {
        }
        report(false);
    }
    close(fds[1]);
    char ok = 0;
    pollfd ready{fds[0], POLLIN, 0};
    bool reported = poll(&ready, 1, 30'000) == 1 && read(fds[0], &ok, 1) == 1;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    return reported && ok == 1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

inline std::uintmax_t size_of(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The texts of the statements that `call` runs on the Store's connection, in
// the order they ran.
inline std::vector<std::string> statements_of(Store& store, const std::function<void()>& call) {
    std::vector<std::string> texts;
    auto trace = [](unsigned, void* context, void* stmt, void*) -> int {
        static_cast<std::vector<std::string>*>(context)->push_back(
            sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    };
    store.with_connection(
        [&](sql::Connection& c) { sqlite3_trace_v2(c.get(), SQLITE_TRACE_STMT, trace, &texts); });
    call();
    store.with_connection([](sql::Connection& c) { sqlite3_trace_v2(c.get(), 0, nullptr, nullptr); });
    return texts;
}

// The detail lines of EXPLAIN QUERY PLAN for `query`, joined by "; ".
inline std::string query_plan(Store& store, const std::string& query) {
    return store.with_connection([&](sql::Connection& c) {
        auto details = sql::query_rows(c, "EXPLAIN QUERY PLAN " + query,
                                       [](const sql::Statement& row) { return row.get_text(3); });
        std::string plan;
        for (const auto& detail : details.value_or(std::vector<std::string>{"(no plan)"})) {
            plan += (plan.empty() ? "" : "; ") + detail;
        }
        return plan;
    });
}

}  // namespace orvane::storage::testing
