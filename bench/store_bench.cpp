// The Store's hot calls beside the same statements on a bare SQLCipher
// connection (same file, same key, same journal pragmas, each statement
// prepared once), at 1,000, 20,000 and 100,000 stored messages, and the open
// beside a bare open with one key derivation. After the runs it prints each
// Store/bare ratio (the Store's rate as a share of the bare rate) and the
// open at 100,000 messages against the open of an empty database.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "history_seed.h"
#include "platform/headless/memory_key_store.h"
#include "storage/dbkey.h"
#include "storage/raw_connection.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"

namespace {

namespace fs = std::filesystem;
using orvane::storage::Store;
using orvane::storage::StoredMessage;

using orvane::bench::kSessionLength;
constexpr std::string_view kPersona = "bench";
// The Store's page of the chat history without a cursor.
constexpr const char* kNewestQuery =
    "SELECT m.id, m.session_id, m.role, m.content, m.created_at, m.image, m.channel, m.kind, m.extra "
    "FROM (SELECT m.id, m.session_id, m.role, m.content, m.created_at, m.image, m.channel, m.kind, "
    "m.extra FROM messages m CROSS JOIN sessions s ON m.session_id = s.id WHERE s.persona_id = ?1 AND "
    "m.channel = 'wechat' AND m.id < ?2 ORDER BY m.id DESC LIMIT ?3) m ORDER BY m.id ASC";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "store_bench: %s\n", what.c_str());
    std::exit(1);
}

// A bare connection and its statements, prepared once.
class Bare {
public:
    Bare(const fs::path& path, const orvane::storage::DbKey& key, const std::string& pragmas) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            die("bare open");
        }
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_key(db_, key.bytes().data(), static_cast<int>(key.bytes().size()));
        exec("SELECT count(*) FROM sqlite_master");
        exec(pragmas);
        insert_ = prepare(
            "INSERT INTO messages (session_id, role, content, created_at, image, channel, kind, extra) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        set_meta_ = prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
        get_meta_ = prepare("SELECT value FROM meta WHERE key = ?1");
        session_ = prepare(
            "SELECT m.id, m.session_id, m.role, m.content, m.created_at, m.image, m.channel, m.kind, m.extra "
            "FROM messages m WHERE m.session_id = ?1 ORDER BY m.created_at ASC, m.id ASC");
        newest_ = prepare(kNewestQuery);
    }
    ~Bare() {
        for (sqlite3_stmt* stmt : {insert_, set_meta_, get_meta_, session_, newest_}) {
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(db_);
    }

    void insert(std::int64_t session, std::int64_t now) {
        sqlite3_bind_int64(insert_, 1, session);
        bind_text(insert_, 2, "user");
        bind_text(insert_, 3, "今天下班早，一起吃饭吗？");
        sqlite3_bind_int64(insert_, 4, now);
        bind_text(insert_, 5, "");
        bind_text(insert_, 6, "wechat");
        bind_text(insert_, 7, "text");
        bind_text(insert_, 8, "");
        run(insert_);
    }
    void set_meta(std::string_view key, std::string_view value) {
        bind_text(set_meta_, 1, key);
        bind_text(set_meta_, 2, value);
        run(set_meta_);
    }
    std::string get_meta(std::string_view key) {
        bind_text(get_meta_, 1, key);
        std::string value;
        if (sqlite3_step(get_meta_) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(get_meta_, 0));
        }
        sqlite3_reset(get_meta_);
        return value;
    }
    std::vector<StoredMessage> session_messages(std::int64_t session) {
        sqlite3_bind_int64(session_, 1, session);
        return rows(session_);
    }
    std::vector<StoredMessage> newest(int limit) {
        bind_text(newest_, 1, kPersona);
        sqlite3_bind_int64(newest_, 2, INT64_MAX);
        sqlite3_bind_int64(newest_, 3, limit);
        return rows(newest_);
    }

private:
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            die(fmt::format("bare exec {}: {}", sql, error != nullptr ? error : "?"));
        }
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            die(fmt::format("bare prepare: {}", sqlite3_errmsg(db_)));
        }
        return stmt;
    }
    static void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
        sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    void run(sqlite3_stmt* stmt) {
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            die(fmt::format("bare step: {}", sqlite3_errmsg(db_)));
        }
        sqlite3_reset(stmt);
    }
    static std::string text(sqlite3_stmt* stmt, int i) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    static std::vector<StoredMessage> rows(sqlite3_stmt* stmt) {
        std::vector<StoredMessage> out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.push_back(StoredMessage{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
                                        text(stmt, 2), text(stmt, 3), sqlite3_column_int64(stmt, 4),
                                        text(stmt, 5), text(stmt, 6), text(stmt, 7), text(stmt, 8)});
        }
        sqlite3_reset(stmt);
        return out;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* set_meta_ = nullptr;
    sqlite3_stmt* get_meta_ = nullptr;
    sqlite3_stmt* session_ = nullptr;
    sqlite3_stmt* newest_ = nullptr;
};

// A database with `messages` messages in sessions of 40, opened through the
// Store and bare side by side.
struct Fixture {
    fs::path dir;
    fs::path db_path;
    orvane::platform::MemoryKeyStore keys;
    std::shared_ptr<Store> store;
    std::unique_ptr<Bare> bare;
    std::string pragmas;  // the Store's journal settings, for bare connections
    std::int64_t middle_session = 0;
    std::int64_t last_session = 0;

    explicit Fixture(std::int64_t messages) {
        std::string pattern = (fs::temp_directory_path() / "orvane-store-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            die("mkdtemp");
        }
        dir = pattern;
        db_path = dir / "memory.db";
        store = open_store();
        fill(messages);
        pragmas = store->with_connection([](orvane::storage::sql::Connection& c) {
            auto mode = orvane::storage::sql::query_optional(c, "PRAGMA journal_mode",
                                                             [](const auto& row) { return row.get_text(0); });
            auto sync = orvane::storage::sql::query_int64(c, "PRAGMA synchronous");
            return fmt::format("PRAGMA journal_mode = {}; PRAGMA synchronous = {};",
                               mode && *mode ? **mode : std::string("delete"), sync ? *sync : 2);
        });
        bare = std::make_unique<Bare>(db_path, key(), pragmas);
    }
    ~Fixture() {
        bare.reset();
        store.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::shared_ptr<Store> open_store() {
        auto opened = Store::open(db_path, keys);
        if (!opened) {
            die(opened.error().display());
        }
        return std::move(*opened);
    }
    orvane::storage::DbKey key() {
        auto stored = orvane::storage::read_db_key(keys, orvane::storage::db_key_service());
        if (!stored || !*stored || (*stored)->size() != orvane::storage::kDbKeyLength) {
            die("no key");
        }
        return orvane::storage::DbKey(
            std::span<const std::uint8_t, orvane::storage::kDbKeyLength>((*stored)->data(), 32));
    }

    void fill(std::int64_t messages) {
        store->with_connection([&](orvane::storage::sql::Connection& c) {
            const auto sessions = orvane::bench::seed_history(c, kPersona, messages);
            middle_session = sessions.empty() ? 0 : sessions[sessions.size() / 2];
            last_session = sessions.empty() ? 0 : sessions.back();
        });
    }
};

Fixture& fixture(std::int64_t messages) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> fixtures;
    auto& slot = fixtures[messages];
    if (!slot) {
        slot = std::make_unique<Fixture>(messages);
    }
    return *slot;
}

enum class Side { Store, Bare };

void insert_message(benchmark::State& state, Side side) {
    Fixture& f = fixture(state.range(0));
    std::int64_t now = 1'700'000'000;
    for (auto _ : state) {
        if (side == Side::Store) {
            auto id = f.store->messages().insert_message(f.last_session, "user", "今天下班早，一起吃饭吗？",
                                                         "", "wechat", "text", "", ++now);
            benchmark::DoNotOptimize(id);
        } else {
            f.bare->insert(f.last_session, ++now);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void set_get_meta(benchmark::State& state, Side side) {
    Fixture& f = fixture(state.range(0));
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string value = std::to_string(++n);
        if (side == Side::Store) {
            auto set = f.store->meta().set_meta("bench_key", value);
            benchmark::DoNotOptimize(set);
            auto got = f.store->meta().get_meta("bench_key");
            benchmark::DoNotOptimize(got);
        } else {
            f.bare->set_meta("bench_key", value);
            auto got = f.bare->get_meta("bench_key");
            benchmark::DoNotOptimize(got);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void get_meta(benchmark::State& state, Side side) {
    Fixture& f = fixture(state.range(0));
    if (!f.store->meta().set_meta("bench_read", "1700000000")) {
        die("set_meta");
    }
    for (auto _ : state) {
        if (side == Side::Store) {
            auto got = f.store->meta().get_meta("bench_read");
            benchmark::DoNotOptimize(got);
        } else {
            auto got = f.bare->get_meta("bench_read");
            benchmark::DoNotOptimize(got);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void session_messages(benchmark::State& state, Side side) {
    Fixture& f = fixture(state.range(0));
    for (auto _ : state) {
        if (side == Side::Store) {
            auto rows = f.store->messages().session_messages(f.middle_session);
            if (!rows || rows->size() != kSessionLength) {
                die("session_messages");
            }
            benchmark::DoNotOptimize(rows);
        } else {
            auto rows = f.bare->session_messages(f.middle_session);
            if (rows.size() != kSessionLength) {
                die("bare session_messages");
            }
            benchmark::DoNotOptimize(rows);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void newest_40(benchmark::State& state, Side side) {
    Fixture& f = fixture(state.range(0));
    for (auto _ : state) {
        if (side == Side::Store) {
            auto rows = f.store->messages().chat_history_page(kPersona, std::nullopt, 40);
            if (!rows || rows->size() != 40) {
                die("chat_history_page");
            }
            benchmark::DoNotOptimize(rows);
        } else {
            auto rows = f.bare->newest(40);
            if (rows.size() != 40) {
                die("bare newest");
            }
            benchmark::DoNotOptimize(rows);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// A start: the last run closed the files cleanly and nothing else has them
// open. Each iteration opens and closes, as one run does; only the open is
// timed (the close ends a run: it waits for the background check, which
// SQLite 3.15.2 cannot interrupt inside its walk of a tree).
void open(benchmark::State& state, Side side) {
    Fixture& f = fixture(state.range(0));
    f.bare.reset();
    f.store.reset();
    for (auto _ : state) {
        if (side == Side::Store) {
            auto store = f.open_store();
            benchmark::DoNotOptimize(store);
            state.PauseTiming();
            store.reset();
        } else {
            auto bare = std::make_unique<Bare>(f.db_path, f.key(), f.pragmas);
            benchmark::DoNotOptimize(bare);
            state.PauseTiming();
            bare.reset();
        }
        state.ResumeTiming();
    }
    f.store = f.open_store();
    f.bare = std::make_unique<Bare>(f.db_path, f.key(), f.pragmas);
}

// A start after a run that did not close cleanly (here: another connection
// still has the files): the whole file is checked on a copy before it opens,
// which costs in proportion to its size by design.
void open_unclean(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    for (auto _ : state) {
        auto store = f.open_store();
        benchmark::DoNotOptimize(store);
    }
}

// The first start: a new key and a new database with its whole schema.
void create(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "orvane-store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        die("mkdtemp");
    }
    const fs::path dir = pattern;
    int n = 0;
    for (auto _ : state) {
        orvane::platform::MemoryKeyStore keys;
        auto store = Store::open(dir / fmt::format("{}.db", ++n), keys);
        if (!store) {
            die(store.error().display());
        }
        benchmark::DoNotOptimize(store);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (single || median) {
                times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf("\n%-34s %12s %12s %8s\n", "call (messages)", "store", "bare", "ratio");
        for (const auto& [name, store_time] : times_) {
            if (!name.starts_with("store/")) {
                continue;
            }
            const std::string rest = name.substr(6);
            auto bare = times_.find("bare/" + rest);
            if (bare == times_.end() || store_time <= 0) {
                continue;
            }
            std::printf("%-34s %12.4g %12.4g %8.2f\n", rest.c_str(), store_time, bare->second,
                        bare->second / store_time);
        }
        std::printf("(ratio = Store rate / bare rate; times per call in each run's unit)\n");
        auto empty = times_.find("store/open/0");
        auto full = times_.find("store/open/100000");
        if (empty != times_.end() && full != times_.end() && empty->second > 0) {
            std::printf("\nStore open at 100000 messages / at 0: %.4g / %.4g ms = %.2f\n", full->second,
                        empty->second, full->second / empty->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&, Side);
        benchmark::TimeUnit unit;
    };
    const Entry entries[] = {
        {"insert_message", insert_message, benchmark::kMicrosecond},
        {"set_get_meta", set_get_meta, benchmark::kMicrosecond},
        {"get_meta", get_meta, benchmark::kMicrosecond},
        {"session_messages", session_messages, benchmark::kMicrosecond},
        {"newest_40", newest_40, benchmark::kMicrosecond},
        {"open", open, benchmark::kMillisecond},
    };
    for (const Entry& entry : entries) {
        for (Side side : {Side::Store, Side::Bare}) {
            const std::string name = fmt::format("{}/{}", side == Side::Store ? "store" : "bare", entry.name);
            auto* bench = benchmark::RegisterBenchmark(
                name.c_str(), [fn = entry.fn, side](benchmark::State& state) { fn(state, side); });
            if (entry.fn == open) {
                bench->Arg(0);
            }
            bench->Arg(1'000)->Arg(20'000)->Arg(100'000)->Unit(entry.unit)->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("store/open_unclean", open_unclean)
        ->Arg(0)
        ->Arg(100'000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("store/create", create)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
