#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

#include "life/later_steps.h"
#include "life/life_loop.h"
#include "storage/store_meta.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::life {
namespace {

// 2026-03-10 12:00 in Asia/Shanghai.
constexpr std::int64_t kNoon = 1'773'115'200;

struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    void add(int step) {
        std::lock_guard lock(mutex);
        order.push_back(step);
    }
    std::vector<int> take() {
        std::lock_guard lock(mutex);
        return std::exchange(order, {});
    }
};

// Every step records its number; the hooks let a pass switch the drive
// system off or end early the way steps 18 and 23 do.
LifeSteps recording_steps(Recorder& recorder, const std::function<void(int, LifePass&)>& hook = {}) {
    LifeSteps steps;
    std::array<LifeStep*, 25> slots{&steps.update_desktop_context,
                                    &steps.prune_ledgers,
                                    &steps.update_night_state,
                                    &steps.arrange_comfort_note,
                                    &steps.prune_old_schedules,
                                    &steps.offer_startup_greeting,
                                    &steps.advance_trips,
                                    &steps.process_due_promises,
                                    &steps.process_user_events,
                                    &steps.process_goals,
                                    &steps.process_anchor_days,
                                    &steps.start_background_scans,
                                    &steps.update_outings_and_away,
                                    &steps.trigger_day_plan,
                                    &steps.mood_upkeep,
                                    &steps.economy_day,
                                    &steps.npc_invite_roll,
                                    &steps.body,
                                    &steps.illness,
                                    &steps.drives,
                                    &steps.hunger_round,
                                    &steps.silence_care,
                                    &steps.check_trip_proposal,
                                    &steps.close_session_and_hand_off,
                                    &steps.memory_maintenance};
    for (int i = 0; i < 25; ++i) {
        *slots[i] = [&recorder, hook, step = i + 1](LifePass& pass) {
            recorder.add(step);
            if (hook) {
                hook(step, pass);
            }
        };
    }
    return steps;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out(to - from + 1);
    std::iota(out.begin(), out.end(), from);
    return out;
}

std::vector<int> without(std::vector<int> steps, std::initializer_list<int> dropped) {
    std::erase_if(steps,
                  [&](int s) { return std::find(dropped.begin(), dropped.end(), s) != dropped.end(); });
    return steps;
}

class LifeLoopTest : public ::testing::Test {
protected:
    LifeLoopTest() {
        services.store = store.shared();
        services.persona = std::make_shared<character::PersonaState>();
        services.persona->persona.id = "p1";
        services.companions = std::make_shared<character::CompanionStates>();
    }

    test::ScopedTz tz{"Asia/Shanghai"};
    test::TempStore store;
    LifeServices services;
};

TEST_F(LifeLoopTest, ThreePassesRunTheStepsInOrderWithTheirGates) {
    util::ScopedNow clock(kNoon);
    Recorder recorder;
    bool drive_off = false;
    bool end_at_trip_check = false;
    std::string persona_seen_by_step_3;
    LifeSteps steps = recording_steps(recorder, [&](int step, LifePass& pass) {
        if (step == 3) {
            persona_seen_by_step_3 = pass.persona.id;
        }
        if (step == 18 && drive_off) {
            pass.drive_system_on = false;
        }
        if (step == 23 && end_at_trip_check) {
            pass.end_early = true;
        }
    });
    LifeLoopState state;

    run_life_pass(services, state, steps);
    EXPECT_EQ(recorder.take(), range(1, 25));
    EXPECT_EQ(persona_seen_by_step_3, "p1");
    EXPECT_EQ(state.last_day, "2026-03-10");

    // Same local day: no schedule pruning, no greeting; the drive system off.
    clock.set(kNoon + 30);
    drive_off = true;
    run_life_pass(services, state, steps);
    EXPECT_EQ(recorder.take(), without(range(1, 25), {5, 6, 19, 20, 21}));

    // Just after midnight: pruning again; the trip check ends the pass.
    clock.set(kNoon + 12 * 3600 + 60);
    drive_off = false;
    end_at_trip_check = true;
    run_life_pass(services, state, steps);
    EXPECT_EQ(recorder.take(), without(range(1, 23), {6}));
    EXPECT_EQ(state.last_day, "2026-03-11");
}

TEST_F(LifeLoopTest, TheThreadRunsPassesAfterItsPeriodAndStopsWhenAsked) {
    Recorder recorder;
    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
    LifeSteps steps = recording_steps(recorder, [&](int step, LifePass&) {
        if (step == 25) {
            std::lock_guard lock(mutex);
            ++passes;
            changed.notify_all();
        }
    });
    LifeLoop loop(services, LifeLoopState{}, steps, std::chrono::milliseconds(10));
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return passes >= 2; });
    }
    loop.stop();
    EXPECT_TRUE(loop.finished());
    const auto order = recorder.take();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 1);
    // A pass under way when the stop came ran to its end.
    EXPECT_EQ(order.back(), 25);
}

TEST_F(LifeLoopTest, NoPassRunsBeforeTheFirstPeriodEnds) {
    Recorder recorder;
    { LifeLoop loop(services, LifeLoopState{}, recording_steps(recorder), std::chrono::hours(1)); }
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(LifeLoopTest, InitialStateReadsTheTripCheckDay) {
    EXPECT_EQ(initial_loop_state(store.store()).trip_check_day, "");
    ASSERT_TRUE(store.store().meta().set_meta("trip_check_day", "2026-03-09"));
    LifeLoopState state = initial_loop_state(store.store());
    EXPECT_EQ(state.trip_check_day, "2026-03-09");
    EXPECT_FALSE(state.first_pass_done);
    EXPECT_TRUE(state.last_day.empty());
    // The first pass starts a back-fill.
    EXPECT_LE(state.backfill_started_at, std::chrono::steady_clock::now() - std::chrono::minutes(59));
}

TEST(LifeLoopEarlyEnd, TheStepsAfterTheTripCheckComeBackOnTheNextPass) {
    test::ScopedTz tz("Asia/Shanghai");
    util::ScopedNow clock(kNoon);
    test::ToolHarness h;
    util::AsyncRuntime runtime(1);
    LifeServices services;
    services.store = h.temp.shared();
    services.persona = std::make_shared<character::PersonaState>();
    services.persona->persona.id = "p1";
    services.companions = std::make_shared<character::CompanionStates>();
    services.runtime = std::shared_ptr<util::AsyncRuntime>(&runtime, [](util::AsyncRuntime*) {});
    services.rounds = std::make_shared<const character::RoundServices>(
        character::RoundServices{h.gateway, h.pages, runtime,
                                 [](const character::ContextRequest&) { return character::ContextTexts{}; }});
    Recorder recorder;
    // Her life thin today: the real trip check stops at its richness gate.
    LifeSteps steps = recording_steps(recorder, [](int step, LifePass& pass) {
        if (step == 15) {
            pass.life_richness = 0.1F;
        }
    });
    steps.check_trip_proposal = [&recorder](LifePass& pass) {
        recorder.add(23);
        check_trip_proposal(pass);
    };
    LifeLoopState state;

    run_life_pass(services, state, steps);
    EXPECT_EQ(recorder.take(), range(1, 23));
    EXPECT_EQ(h.store().meta().get_meta("trip_check_day"), "2026-03-10");

    clock.set(kNoon + 30);
    run_life_pass(services, state, steps);
    EXPECT_EQ(recorder.take(), without(range(1, 25), {5, 6}));
    runtime.run_on([] {});
    EXPECT_TRUE(h.fake.requests().empty());  // and no trip was proposed
}

}  // namespace
}  // namespace orvane::life
