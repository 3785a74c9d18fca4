// What the integrity check costs a start: Store::open on a 100 MB encrypted
// database after a clean close (sealed: the open is quick and the check runs
// in the background after it) and after an unclean one (no seal: the files
// are copied aside and the copy checked before the open goes on), warm (the
// file in the page cache) and cold (evicted first), with the
// "PRAGMA quick_check" alone beside it and, sealed, the background check.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/headless/memory_key_store.h"
#include "storage/db_files.h"
#include "storage/raw_connection.h"
#include "storage/store.h"
#include "storage/store_messages.h"

namespace {

namespace fs = std::filesystem;
using orvane::storage::Store;

constexpr std::int64_t kTargetBytes = 100LL * 1024 * 1024;

// A database of the real schema with about 100 MB of messages, made once.
struct Fixture {
    fs::path dir;
    fs::path db;
    orvane::platform::MemoryKeyStore keys;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        dir = pattern;
        db = dir / "memory.db";
        auto store = Store::open(db, keys);
        if (!store) {
            throw std::runtime_error(store.error().display());
        }
        auto session = (*store)->messages().current_session_id("bench");
        (*store)->with_connection([&](orvane::storage::sql::Connection& c) {
            (void)c.exec("BEGIN");
            // About 1 KiB of text per row, 4 pages of 1 KiB each per row with
            // the index entries and page overhead.
            while (fs::file_size(db) < static_cast<std::uintmax_t>(kTargetBytes)) {
                (void)c.exec(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                    "INSERT INTO messages (session_id, role, content, created_at) "
                    "SELECT " +
                    std::to_string(session.value_or(1)) +
                    ", 'user', hex(randomblob(450)), 1700000000 + i FROM n");
                (void)c.exec("COMMIT");
                (void)c.exec("BEGIN");
            }
            (void)c.exec("COMMIT");
            return 0;
        });
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture* shared = new Fixture();
    return *shared;
}

void evict_from_page_cache(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fdatasync(fd);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Each iteration: the whole Store::open, then on its own the check that an
// unsealed open runs; the counters give both and the check's share of the
// open. The store closes at the end of each iteration, which seals it.
void BM_StoreOpenAndItsIntegrityCheck(benchmark::State& state) {
    Fixture& f = fixture();
    const bool cold = state.range(0) != 0;
    const bool sealed = state.range(1) != 0;
    const fs::path seal = orvane::storage::db_sibling_path(f.db, orvane::storage::kIntactSealSuffix);
    double open_seconds = 0;
    double check_seconds = 0;
    double background_seconds = 0;
    for (auto _ : state) {
        if (!sealed) {
            std::error_code ec;
            fs::remove(seal, ec);
        }
        if (cold) {
            evict_from_page_cache(f.db);
        }
        auto begin = std::chrono::steady_clock::now();
        auto store = Store::open(f.db, f.keys);
        auto opened = std::chrono::steady_clock::now();
        if (!store) {
            state.SkipWithError(store.error().display().c_str());
            return;
        }
        (*store)->wait_for_integrity_check();
        auto background_done = std::chrono::steady_clock::now();
        if ((*store)->damaged()) {
            state.SkipWithError("the background check found damage");
            return;
        }
        if (cold) {
            evict_from_page_cache(f.db);
        }
        auto check_begin = std::chrono::steady_clock::now();
        bool intact = (*store)->with_connection([](orvane::storage::sql::Connection& c) {
            return orvane::storage::check_db_integrity(c).has_value();
        });
        auto checked = std::chrono::steady_clock::now();
        if (!intact) {
            state.SkipWithError("the database reads as damaged");
            return;
        }
        open_seconds += std::chrono::duration<double>(opened - begin).count();
        background_seconds += std::chrono::duration<double>(background_done - opened).count();
        check_seconds += std::chrono::duration<double>(checked - check_begin).count();
        state.SetIterationTime(std::chrono::duration<double>(opened - begin).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["db_MB"] = static_cast<double>(fs::file_size(f.db)) / (1024.0 * 1024.0);
    state.counters["open_ms"] = 1000.0 * open_seconds / n;
    state.counters["quick_check_ms"] = 1000.0 * check_seconds / n;
    state.counters["check_share_of_open"] = check_seconds / open_seconds;
    state.counters["background_check_ms"] = 1000.0 * background_seconds / n;
}
BENCHMARK(BM_StoreOpenAndItsIntegrityCheck)
    ->ArgNames({"cold", "sealed"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
