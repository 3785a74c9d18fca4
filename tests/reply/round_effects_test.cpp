#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "character/emotion.h"
#include "character/illness.h"
#include "character/mind/drive.h"
#include "platform/headless/recording_shell.h"
#include "reply/feel_event.h"
#include "reply/outing_finish.h"
#include "reply/round_effects.h"
#include "storage/records/day_plans.h"
#include "storage/records/events.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "support/captured_log.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

using character::FeelEventKind;
using storage::Intent;

constexpr std::int64_t kNow = 1773151200;

class RoundEffectsTest : public ::testing::Test {
protected:
    RoundEffectsTest() {
        app.shell = &shell;
        install_replan_after_chat([this](std::string persona_id, std::string event) {
            replanned.push_back(std::move(persona_id));
            replan_events.push_back(std::move(event));
        });
        EXPECT_TRUE(shell.create_window(platform::WindowSpec{.label = "main"}));
        (void)shell.hide("main");
    }
    ~RoundEffectsTest() override { install_replan_after_chat({}); }

    storage::Store& store() { return harness.store(); }
    const std::string& persona() const { return harness.persona.id; }
    std::string today() const { return util::local_date_string(kNow); }
    std::uint32_t hour() const { return character::current_local_hour(); }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : harness.pages.events()) {
            names.push_back(e.name);
        }
        return names;
    }
    std::vector<storage::EventRecord> life_log(std::string_view kind) {
        std::vector<storage::EventRecord> out;
        const auto all = store().events().recent_events(persona(), 50).value();
        for (const auto& e : all) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::int64_t add_outing(std::int64_t span, std::string_view note = "买菜") {
        return store()
            .trips()
            .add_trip(persona(), "菜市场", note, kNow - 600, kNow - 600 + span, "active")
            .value();
    }
    std::string trip_status(std::int64_t id) {
        std::string status;
        auto done = store().with_connection([&](storage::sql::Connection& c) -> storage::DbResult<void> {
            auto rows = storage::sql::query_rows(
                c, "SELECT status FROM trips WHERE id = ?1",
                [](const storage::sql::Statement& row) -> storage::DbResult<std::string> {
                    return row.text_or(0, "");
                },
                id);
            if (!rows) {
                return std::unexpected(rows.error());
            }
            status = rows->empty() ? "" : rows->front();
            return {};
        });
        EXPECT_TRUE(done);
        return status;
    }
    void apply(ReplyRound round, bool active) {
        apply_round_effects(round, RoundTarget{app, store(), persona(), active}, effects);
    }

    util::ScopedNow now{kNow};
    test::ToolHarness harness;
    platform::headless::RecordingShell shell;
    tools::ToolApp app = harness.app();
    std::vector<std::string> replanned;
    std::vector<std::string> replan_events;
    tools::RoundEffects effects;
};

TEST_F(RoundEffectsTest, ANeutralFeelEventTouchesNothing) {
    apply_feel_event(app, store(), persona(), tools::FeelEventArgs{}, DesktopUpdate::Yes, "聊天");
    EXPECT_FALSE(store().meta().get_meta(character::emotion_meta_key(persona())));
    EXPECT_TRUE(store().events().recent_events(persona(), 10).value().empty());
    EXPECT_TRUE(harness.pages.events().empty());
}

TEST_F(RoundEffectsTest, AFeelEventMovesTheStateWritesItsNotesAndLogsTheShift) {
    tools::FeelEventArgs attack{.kind = FeelEventKind::Attack, .intensity = 3, .reason = "  "};
    attack.patience = {tools::DimensionUpdate::Form::Set, "烦", "", ""};
    attack.valence = {tools::DimensionUpdate::Form::Clear};
    (void)character::update_emotion_state(store(), persona(), [](character::EmotionalState& s) {
        s.valence_note = {"旧", "旧", "旧", kNow - 60};
    });
    const float before = character::load_emotion_state(store(), persona()).valence;

    apply_feel_event(app, store(), persona(), attack, DesktopUpdate::No, "聊天");

    auto saved = character::load_emotion_state(store(), persona());
    EXPECT_LT(saved.valence, before);
    EXPECT_EQ(saved.patience_note, (character::DimensionNote{"烦", "", "", saved.updated_at}));
    EXPECT_EQ(saved.valence_note, character::DimensionNote{});
    auto shifts = life_log("mood_shift");
    ASSERT_EQ(shifts.size(), 1u);
    EXPECT_EQ(shifts[0].content, "TA 刚才说了很难听的话");
    EXPECT_EQ(shifts[0].delta_mood, -3);
    // Not the desktop persona: no companion state, no shown mood.
    EXPECT_TRUE(harness.pages.events_named("companion-mood").empty());
    std::lock_guard lock(harness.companions.mutex);
    EXPECT_TRUE(harness.companions.by_persona.empty());
}

TEST_F(RoundEffectsTest, TheShiftLogShowsWholeNumbers) {
    (void)character::update_emotion_state(store(), persona(), [](character::EmotionalState& s) {
        s.valence = 44.76f;
        s.patience = 78.2f;
        s.attitude = 14.56f;
    });
    test::CapturedLog log;
    apply_feel_event(app, store(), persona(), {.kind = FeelEventKind::Warmth, .intensity = 1, .reason = "嗯"},
                     DesktopUpdate::No, "聊天");
    const auto saved = character::load_emotion_state(store(), persona());
    const auto lines = log.lines_with("[emotion] feel_event(");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].text.find(fmt::format("valence={} patience={} attitude={}）", std::lround(saved.valence),
                                       std::lround(saved.patience), std::lround(saved.attitude))),
        std::string::npos)
        << lines[0].text;
    EXPECT_EQ(lines[0].text.find("e+"), std::string::npos) << lines[0].text;
}

TEST_F(RoundEffectsTest, TheDesktopPersonaGetsTheSavedStateAndTheShownMood) {
    apply_feel_event(app, store(), persona(),
                     {.kind = FeelEventKind::Warmth, .intensity = 2, .reason = "夸我"}, DesktopUpdate::Yes,
                     "聊天");
    auto saved = character::load_emotion_state(store(), persona());
    auto moods = harness.pages.events_named("companion-mood");
    ASSERT_EQ(moods.size(), 1u);
    EXPECT_EQ(moods[0].payload.size(), 2u);
    EXPECT_TRUE(moods[0].payload["mood"].is_string());
    EXPECT_TRUE(moods[0].payload["intensity"].is_number());
    std::lock_guard lock(harness.companions.mutex);
    EXPECT_EQ(harness.companions.by_persona.at(persona()).emotion.valence, saved.valence);
    EXPECT_EQ(life_log("mood_shift").at(0).delta_mood, 2);
}

TEST_F(RoundEffectsTest, CareEasesOnlyAnActiveOrRecoveringIllness) {
    struct Case {
        character::IllnessStage stage;
        bool eased;
    };
    for (const Case c :
         {Case{character::IllnessStage::Active, true}, Case{character::IllnessStage::Recovering, true},
          Case{character::IllnessStage::Incubating, false}, Case{character::IllnessStage::None, false}}) {
        SCOPED_TRACE(static_cast<int>(c.stage));
        test::ToolHarness fresh;
        character::IllnessState ill;
        ill.stage = c.stage;
        ill.severity = 0.05f;
        ill.care_count = 4;
        character::save_illness_state(fresh.store(), fresh.persona.id, ill);
        tools::ToolApp fresh_app = fresh.app();
        apply_feel_event(fresh_app, fresh.store(), fresh.persona.id,
                         {.kind = FeelEventKind::Apology, .reason = "对不起"}, DesktopUpdate::No, "聊天");
        auto after = character::load_illness_state(fresh.store(), fresh.persona.id);
        EXPECT_EQ(after.care_count, c.eased ? 5u : 4u);
        if (c.eased) {
            EXPECT_FLOAT_EQ(after.severity, 0.0f);
        }
        std::size_t care_rows = 0;
        const auto rows = fresh.store().events().recent_events(fresh.persona.id, 10).value();
        for (const auto& e : rows) {
            if (e.kind == "care_received") {
                EXPECT_EQ(e.delta_mood, 2);
            }
            care_rows += e.kind == "care_received" || e.kind == "illness_stage";
        }
        EXPECT_EQ(care_rows, c.eased ? 2u : 0u);
    }
}

TEST_F(RoundEffectsTest, AnOutingUnderTwelveHoursEndsEarly) {
    (void)character::default_drive_tunings();
    character::set_drive_system_switch(true);
    character::relieve_drive(character::DriveId::Fun, 10);
    character::DriveTunings tunings;
    tunings.fun.gain = 120;  // one level per pass
    (void)character::step_drives(tunings, 0, false, 0);
    const auto fun = character::default_drive_tunings().entry(character::DriveId::Fun);

    const std::int64_t trip = add_outing(43199);
    Intent out = storage::new_planned_intent(9, "买菜");
    out.out = true;
    out.status = "outing";
    Intent other = storage::new_planned_intent(11, "画画");
    ASSERT_TRUE(store().plans().upsert_schedule_day(persona(), today(), {out, out, other}));

    apply_finish_outing(app, store(), persona(), kNow);

    EXPECT_EQ(trip_status(trip), "done");
    auto plan = store().plans().get_schedule_day(persona(), today()).value();
    EXPECT_EQ(plan[0].status, "done");
    EXPECT_EQ(plan[1].status, "done");
    EXPECT_EQ(plan[2].status, "planned");
    EXPECT_EQ(life_log("trip").at(0).content, "从菜市场办完事回来了");
    EXPECT_NEAR(character::drive_snapshot(character::DriveId::Fun).second,
                std::max(0.0, fun.level - 0.3 * fun.decay_per_hour), 1e-9);
    character::set_drive_system_switch(false);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"companion-away", "companion-activity"}));
    auto events = harness.pages.events();
    EXPECT_EQ(events[0].payload.dump(), R"({"away":false,"note":""})");
    EXPECT_EQ(events[1].payload.dump(),
              R"({"clip":"","persona_id":")" + persona() + R"(","semantic":false})");
    EXPECT_TRUE(shell.window("main")->visible);
}

TEST_F(RoundEffectsTest, ALongTripOrNoTripIsLeftAlone) {
    apply_finish_outing(app, store(), persona(), kNow);
    const std::int64_t trip = add_outing(43200);
    apply_finish_outing(app, store(), persona(), kNow);
    EXPECT_EQ(trip_status(trip), "active");
    EXPECT_TRUE(harness.pages.events().empty());
    EXPECT_FALSE(shell.window("main")->visible);
}

TEST_F(RoundEffectsTest, AnActivityFinishesOnlyWhenPlanned) {
    struct Case {
        std::string status;
        std::string after;
    };
    for (const Case& c : {Case{"planned", "done"}, Case{"with_friend", "with_friend"}}) {
        SCOPED_TRACE(c.status);
        Intent item = storage::new_planned_intent(hour(), std::string(100, 'x'));
        item.status = c.status;
        ASSERT_TRUE(store().plans().upsert_schedule_day(persona(), today(), {item}));
        apply_finish_activity(store(), persona(), today(), hour());
        EXPECT_EQ(store().plans().get_schedule_day(persona(), today()).value()[0].status, c.after);
    }
    auto done = life_log("schedule_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].content, std::string(80, 'x') + "…");
}

TEST_F(RoundEffectsTest, TheChatRoundAppliesInItsOrderAndFeelLast) {
    add_outing(3600);
    effects.feel_event = tools::FeelEventArgs{.kind = FeelEventKind::Warmth, .reason = "陪我"};
    effects.finish_outing = true;
    effects.behavior = "glance";
    effects.emphasis = "heart";
    effects.plan_decision = "陪朋友";

    apply(ReplyRound::Chat, true);

    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"companion-away", "companion-activity", "companion-behavior",
                                        "companion-behavior", "companion-activity", "companion-mood"}));
    auto behaviors = harness.pages.events_named("companion-behavior");
    EXPECT_EQ(behaviors[0].payload.dump(), R"({"behavior":"glance","persona_id":")" + persona() + "\"}");
    EXPECT_EQ(behaviors[1].payload.dump(), R"({"emphasis":"heart","persona_id":")" + persona() + "\"}");
    auto plan = store().plans().get_schedule_day(persona(), today());
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0].status, "with_friend");
    EXPECT_EQ((*plan)[0].text, "陪朋友");
    EXPECT_EQ(replanned, std::vector<std::string>{persona()});
    EXPECT_EQ(replan_events, std::vector<std::string>{"陪朋友"});
    {
        std::lock_guard lock(harness.companions.mutex);
        EXPECT_EQ(harness.companions.by_persona.at(persona()).activity, "陪朋友");
    }
    EXPECT_EQ(effects, tools::RoundEffects{});
}

TEST_F(RoundEffectsTest, AnotherPersonasRoundKeepsOnlyTheFeelEvent) {
    const std::int64_t trip = add_outing(3600);
    effects.feel_event = tools::FeelEventArgs{.kind = FeelEventKind::Attack, .reason = "凶我"};
    effects.finish_outing = true;
    effects.finish_activity = true;
    effects.behavior = "refuse";
    effects.plan_decision = "去画画";

    apply(ReplyRound::Chat, false);

    EXPECT_TRUE(harness.pages.events().empty());
    EXPECT_EQ(trip_status(trip), "active");
    EXPECT_FALSE(store().plans().get_schedule_day(persona(), today()));
    EXPECT_EQ(life_log("mood_shift").size(), 1u);
    EXPECT_TRUE(replanned.empty());
}

TEST_F(RoundEffectsTest, APlanDecisionDuringAnOutingOnlyRenamesTheActivity) {
    Intent out = storage::new_planned_intent(hour(), "散步");
    out.out = true;
    out.status = "outing";
    ASSERT_TRUE(store().plans().upsert_schedule_day(persona(), today(), {out}));
    effects.plan_decision = "陪朋友";

    apply(ReplyRound::Chat, true);

    EXPECT_TRUE(harness.pages.events_named("companion-activity").empty());
    EXPECT_EQ(store().plans().get_schedule_day(persona(), today())->size(), 1u);
    EXPECT_EQ(replanned.size(), 1u);
    std::lock_guard lock(harness.companions.mutex);
    EXPECT_EQ(harness.companions.by_persona.at(persona()).activity, "陪朋友");
}

TEST_F(RoundEffectsTest, ThePromiseRoundSkipsTheActivityFinishAndTheReplan) {
    Intent item = storage::new_planned_intent(hour(), "画画");
    ASSERT_TRUE(store().plans().upsert_schedule_day(persona(), today(), {item}));
    effects.finish_activity = true;
    effects.plan_decision = "陪朋友";

    apply(ReplyRound::Promise, true);

    // The decision took the hour's item; the finish record was not applied.
    auto plan = store().plans().get_schedule_day(persona(), today()).value();
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].status, "with_friend");
    EXPECT_TRUE(life_log("schedule_done").empty());
    EXPECT_TRUE(replanned.empty());
    EXPECT_EQ(event_names(), std::vector<std::string>{"companion-activity"});
}

TEST_F(RoundEffectsTest, TheNoteRoundFeelsBeforeItsSoulMoodPatch) {
    effects.feel_event = tools::FeelEventArgs{.kind = FeelEventKind::Attack, .reason = "骗我", .breach = 2};
    character::SoulMoodUpdate lift;
    lift.breach = 0;
    apply_round_effects(ReplyRound::Note, RoundTarget{app, store(), persona(), true}, effects, lift);

    // The attack's breach came first and the patch lifted it.
    EXPECT_FALSE(character::load_emotion_state(store(), persona()).soul.breach);
    EXPECT_EQ(event_names(), std::vector<std::string>{"companion-mood"});
    std::lock_guard lock(harness.companions.mutex);
    EXPECT_FALSE(harness.companions.by_persona.at(persona()).emotion.soul.breach);
}

}  // namespace
}  // namespace orvane::reply
