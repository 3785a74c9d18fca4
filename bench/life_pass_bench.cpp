// One pass of the life loop with every step built so far, on a database of
// 100,000 messages, the desktop answering at once. The loop sleeps on a
// condition variable between passes, so its idle cost is one pass per 30 s:
// after the runs the bench prints that share of one core.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "character/event_bus.h"
#include "character/persona_catalogue.h"
#include "life/life_loop.h"
#include "platform/headless/memory_key_store.h"
#include "storage/raw_connection.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "util/async_runtime.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

constexpr int kMessages = 100'000;

class StillDesktop final : public platform::DesktopProbe {
public:
    std::optional<platform::ActiveWindow> active_window() override {
        return platform::ActiveWindow{"Code", "main.cpp", platform::DesktopRect{0, 0, 800, 600},
                                      platform::DesktopRect{0, 0, 1920, 1080}};
    }
    std::optional<platform::ActiveApplication> active_application() override {
        return platform::ActiveApplication{"", "Code"};
    }
    std::optional<std::uint64_t> idle_seconds() override { return 3; }
};

struct World {
    World() {
        dir = fs::temp_directory_path() / fmt::format("orvane-life-bench-{}", ::getpid());
        fs::create_directories(dir);
        auto opened = storage::Store::open(dir / "memory.db", keys);
        if (!opened) {
            std::fprintf(stderr, "life_pass_bench: store: %s\n", opened.error().display().c_str());
            std::exit(1);
        }
        store = *opened;
        const character::Persona persona = character::default_persona();
        auto session = store->messages().current_session_id(persona.id);
        auto seeded = store->with_connection([&](storage::sql::Connection& c) -> storage::DbResult<void> {
            ORVANE_TRY(begun, storage::sql::execute(c, "BEGIN"));
            const std::int64_t start = util::now_secs() - kMessages * 60;
            for (int i = 0; i < kMessages; ++i) {
                ORVANE_TRY(inserted, storage::sql::execute(
                                         c,
                                         "INSERT INTO messages (session_id, role, content, created_at, "
                                         "image, channel, kind, extra) VALUES (?1, ?2, ?3, ?4, '', "
                                         "'wechat', 'text', '')",
                                         session.value_or(1), i % 2 == 0 ? "user" : "assistant",
                                         fmt::format("第 {} 条消息，随便聊聊今天的事", i), start + i * 60));
            }
            ORVANE_TRY(committed, storage::sql::execute(c, "COMMIT"));
            return {};
        });
        if (!seeded) {
            std::fprintf(stderr, "life_pass_bench: seed: %s\n", seeded.error().display().c_str());
            std::exit(1);
        }
        services.store = store;
        services.persona = std::make_shared<character::PersonaState>();
        services.persona->persona = persona;
        services.companions = std::make_shared<character::CompanionStates>();
        services.expression = std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
        services.runtime = std::make_shared<util::AsyncRuntime>(1);
        services.desktop = std::make_shared<life::DesktopContext>(std::make_shared<StillDesktop>());
    }
    ~World() {
        services.runtime->stop();
        services = {};
        store.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    platform::MemoryKeyStore keys;
    std::shared_ptr<storage::Store> store;
    life::LifeServices services;
    life::LifeLoopState state;
};

double g_mean_pass_ns = 0;

void BM_LifePass(benchmark::State& bench) {
    spdlog::set_level(spdlog::level::warn);
    static World world;
    const life::LifeSteps steps = life::default_life_steps();
    for (auto _ : bench) {
        life::run_life_pass(world.services, world.state, steps);
    }
    bench.counters["messages"] = kMessages;
}
BENCHMARK(BM_LifePass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.iterations > 0) {
                g_mean_pass_ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("one pass: %.3f ms; one pass per 30 s: %.5f %% of one core\n", g_mean_pass_ns / 1e6,
                g_mean_pass_ns / 30e9 * 100.0);
    return 0;
}
