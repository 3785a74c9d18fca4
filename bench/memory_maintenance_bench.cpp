// The memory-maintenance work of one life-loop pass on a database of 10,000
// chat messages and 1,000 profile facts: cutting the next batch (reading the
// messages above the mark, the read test, the transcript) with the fading
// of the facts, and applying a distillation result of twenty statements.
// Both run on the life loop's thread or its task and must stay well inside
// a pass's 30 seconds.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "character/persona.h"
#include "memory/maintenance.h"
#include "platform/headless/memory_key_store.h"
#include "storage/raw_connection.h"
#include "storage/sql.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

constexpr std::string_view kPersona = "bench";
constexpr std::int64_t kMessages = 10000;
constexpr std::int64_t kFacts = 1000;

class ChatStore {
public:
    ChatStore() {
        std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        dir_ = pattern;
        auto opened = storage::Store::open(dir_ / "memory.db", keys_);
        if (!opened) {
            return;
        }
        store_ = std::move(*opened);
        const std::int64_t now = util::now_secs();
        auto session = store_->messages().current_session_id(kPersona);
        auto filled = store_->with_connection([&](storage::sql::Connection& c) {
            auto tx = storage::sql::Transaction::begin(c);
            if (!tx || !session) {
                return false;
            }
            for (std::int64_t i = 0; i < kMessages; ++i) {
                auto written =
                    storage::sql::execute(c,
                                          "INSERT INTO messages (session_id, role, content, created_at, "
                                          "image, channel, kind, extra) "
                                          "VALUES (?1, ?2, ?3, ?4, '', 'wechat', 'text', '')",
                                          *session, i % 2 == 0 ? "user" : "assistant",
                                          fmt::format("第{}句：今天又去跑步了，累", i), now - kMessages + i);
                if (!written) {
                    return false;
                }
            }
            for (std::int64_t i = 0; i < kFacts; ++i) {
                auto written =
                    storage::sql::execute(c,
                                          "INSERT INTO user_profile (persona_id, owner, category, content, "
                                          "topic_key, strength, mentions, "
                                          "core, tier, created_at, last_reinforced) VALUES (?1, 'user', "
                                          "'喜好与习惯', ?2, '', 0.6, 2, 0, 2, "
                                          "?3, ?3)",
                                          kPersona, fmt::format("第{}条：喜欢周末去杭州看电影", i), now);
                if (!written) {
                    return false;
                }
            }
            return tx->commit().has_value();
        });
        (void)store_->meta().set_meta(fmt::format("chat_read_{}", kPersona), std::to_string(kMessages * 2));
        if (!filled) {
            store_.reset();
        }
    }
    ~ChatStore() {
        store_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    ChatStore(const ChatStore&) = delete;
    ChatStore& operator=(const ChatStore&) = delete;

    storage::Store* store() const { return store_.get(); }

private:
    fs::path dir_;
    platform::MemoryKeyStore keys_;
    std::shared_ptr<storage::Store> store_;
};

character::Persona bench_persona() {
    character::Persona persona;
    persona.id = std::string(kPersona);
    persona.name = "小鹿";
    return persona;
}

void BM_CutBatchAndFade(benchmark::State& state) {
    ChatStore chat;
    if (chat.store() == nullptr) {
        state.SkipWithError("the store could not be built");
        return;
    }
    const character::Persona persona = bench_persona();
    std::size_t cut = 0;
    for (auto _ : state) {
        // The interval is never met: only the backlog of a hundred starts a batch.
        (void)chat.store()->meta().set_meta(memory::distill_last_at_key(kPersona),
                                            std::to_string(util::now_secs()));
        memory::schedule_memory_maintenance(*chat.store(), persona, 120,
                                            [&](const memory::DistillBatch& batch) {
                                                cut += batch.batch ? batch.batch->transcript.size() : 0;
                                                memory::maintenance_in_flight().store(false);
                                            });
    }
    benchmark::DoNotOptimize(cut);
}
BENCHMARK(BM_CutBatchAndFade)->Unit(benchmark::kMillisecond);

void BM_ApplyResult(benchmark::State& state) {
    ChatStore chat;
    if (chat.store() == nullptr) {
        state.SkipWithError("the store could not be built");
        return;
    }
    memory::DistillResult result;
    for (int i = 0; i < 20; ++i) {
        result.profile_ops.push_back(memory::ProfileOp{
            "upsert", "喜好与习惯", fmt::format("新的第{}条：最近在学做菜", i), "", "low", 0});
    }
    memory::DistillBatch batch;
    batch.persona_id = kPersona;
    batch.batch.emplace();
    batch.batch->transcript = "t";
    batch.batch->chat_until = 100;
    for (auto _ : state) {
        memory::run_distill_step(*chat.store(), batch, result);
    }
}
BENCHMARK(BM_ApplyResult)->Unit(benchmark::kMillisecond);

}  // namespace
