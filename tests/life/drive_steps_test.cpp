#include "life/drive_steps.h"

#include <gtest/gtest.h>

#include "character/block_state.h"
#include "character/npc_invite.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/recording_outlet.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/random.h"

namespace orvane::life {
namespace {

using test::utc;

class DriveSteps : public ::testing::Test {
protected:
    storage::Store& store() { return h.store(); }
    const std::string& persona() const { return h.persona.id; }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{utc(2026, 3, 10, 12)};
    test::ToolHarness h;
    test::RecordingOutlet recorded;
};

TEST_F(DriveSteps, DrivesRiseByTheirHourlyGainAndUrgeOncePerRefractoryPeriod) {
    character::DriveState drives;
    character::Persona persona = h.persona;
    persona.drives.social = {.threshold = 0.05, .gain = 0.04, .refractory_secs = 10};
    persona.drives.fun = {.threshold = 2.0, .gain = 1.0, .refractory_secs = 200'000};
    persona.drives.connection = {.threshold = 1.0, .gain = 0.0};
    persona.drives.hunger = {.threshold = 0.9, .gain = 0.0, .refractory_secs = 3600};
    std::int64_t t = utc(2026, 3, 10, 12);
    test::CapturedLog log;
    std::vector<character::FiredDrive> first = drive_step(drives, persona, t, 80, false, recorded.outlet);
    EXPECT_DOUBLE_EQ(drives.entry(character::DriveId::Hunger).level, 0.8);
    EXPECT_DOUBLE_EQ(drives.entry(character::DriveId::Social).threshold, 0.1);
    EXPECT_EQ(drives.entry(character::DriveId::Social).refractory_secs, 60u);
    EXPECT_EQ(drives.entry(character::DriveId::Fun).refractory_secs, 86'400u);
    EXPECT_DOUBLE_EQ(drives.entry(character::DriveId::Fun).threshold, 1.0);
    EXPECT_TRUE(first.empty());
    // An hour of passes: social climbs 0.04, fun all but reaches its (clamped) threshold of 1.
    for (int pass = 1; pass < 120; ++pass) {
        t += 30;
        (void)drive_step(drives, persona, t, 80, false, recorded.outlet);
    }
    EXPECT_NEAR(drives.entry(character::DriveId::Social).level, 0.04, 1e-9);
    EXPECT_TRUE(recorded.lines().empty());
    (void)drive_step(drives, persona, t += 30, 80, false, recorded.outlet);
    EXPECT_DOUBLE_EQ(drives.entry(character::DriveId::Fun).level, 1.0);
    EXPECT_EQ(recorded.lines(), (std::vector<std::string>{"drive_urge|fun|1.00"}));
    EXPECT_EQ(log.lines_with(fmt::format("[drive] {} fun=1.00 → urge", persona.id)).size(), 1u);

    // Hunger at its threshold urges (not only above it), then rests an hour.
    recorded.clear();
    auto urges = drive_step(drives, persona, t += 30, 90, false, recorded.outlet);
    ASSERT_EQ(urges.size(), 1u);
    EXPECT_EQ(urges[0].id, character::DriveId::Hunger);
    EXPECT_EQ(recorded.lines(), (std::vector<std::string>{"drive_urge|hunger|0.90"}));
    EXPECT_TRUE(drive_step(drives, persona, t + 3599, 95, false, recorded.outlet).empty());
    EXPECT_EQ(drive_step(drives, persona, t + 3600, 95, false, recorded.outlet).size(), 1u);
}

TEST_F(DriveSteps, AHungerUrgeWhileAsleepIsDroppedAndStillRests) {
    character::DriveState drives;
    character::Persona persona = h.persona;
    persona.drives.hunger = {.threshold = 0.5, .refractory_secs = 3600};
    const std::int64_t t = utc(2026, 3, 11, 3);
    test::CapturedLog log;
    EXPECT_TRUE(drive_step(drives, persona, t, 100, true, recorded.outlet).empty());
    EXPECT_TRUE(drive_step(drives, persona, t + 600, 100, false, recorded.outlet).empty());
    EXPECT_TRUE(recorded.lines().empty());
    EXPECT_TRUE(log.lines_with("→ urge").empty());
    EXPECT_EQ(drive_step(drives, persona, t + 3600, 100, false, recorded.outlet).size(), 1u);
}

TEST_F(DriveSteps, TheInvitationRollIsMadeOncePerDayEvenAcrossARestart) {
    util::AsyncRuntime runtime{1};
    runtime.stop();  // a started round stays queued
    character::RoundServices services{h.gateway, h.pages, runtime, {}};
    auto companions = std::make_shared<character::CompanionStates>();
    int draws = 0;
    util::ScopedRandom counted{[&] {
        ++draws;
        return 0.1;
    }};
    EXPECT_TRUE(npc_roll_step(services, h.temp.shared(), companions, h.persona, "2026-03-10"));
    EXPECT_FALSE(npc_roll_step(services, h.temp.shared(), companions, h.persona, "2026-03-10"));
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(store().meta().get_meta(character::npc_invite_roll_key("2026-03-10", persona())), "1");
    util::ScopedRandom miss{[&] {
        ++draws;
        return 0.25;
    }};
    EXPECT_FALSE(npc_roll_step(services, h.temp.shared(), companions, h.persona, "2026-03-11"));
    EXPECT_EQ(draws, 2);
}

TEST_F(DriveSteps, SilenceAfterAWorryingMessageRaisesCare) {
    struct Case {
        std::string name;
        std::string message;
        std::int64_t silent_secs;
        std::optional<std::string> topic;  // none: no concern
    };
    const std::vector<Case> cases = {
        {"health at 89 minutes", "头疼得厉害", 89 * 60 + 59, std::nullopt},
        {"health at 90 minutes", "头疼得厉害", 90 * 60, "health"},
        {"conflict at 179 minutes", "刚和他吵架了", 179 * 60 + 59, std::nullopt},
        {"conflict at 180 minutes", "刚和他吵架了", 180 * 60, "conflict"},
        {"health wins over conflict", "吵架吵到胃疼", 90 * 60, "health"},
        {"no worrying word", "今天天气不错", 600 * 60, std::nullopt},
    };
    std::int64_t at = utc(2026, 3, 1, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        at += 86'400;
        now.set(at - c.silent_secs);
        const std::int64_t id = test::add_message(store(), persona(), "user", c.message, at - c.silent_secs);
        ASSERT_TRUE(store().meta().set_meta("chat_read_" + persona(), std::to_string(id)));
        now.set(at);
        recorded.clear();
        const SilenceCare care = silence_care_step(store(), persona(), recorded.outlet);
        EXPECT_EQ(care.at, at);
        EXPECT_EQ(care.raised, c.topic.has_value());
        if (!c.topic) {
            EXPECT_TRUE(recorded.lines().empty());
            continue;
        }
        const bool health = *c.topic == "health";
        const std::string text =
            health
                ? fmt::format(
                      "TA "
                      "之前说身体不舒服/"
                      "可能出事（{}），到现在很久没动静了，你有点担心，想主动问一句人怎么样了",
                      c.message)
                : fmt::format(
                      "你们之前聊得有点僵/TA 带着情绪（{}），隔了这么久，你想轻轻递个台阶、别让冷战一直挂着",
                      c.message);
        EXPECT_EQ(recorded.lines(),
                  (std::vector<std::string>{fmt::format("concern_silence|{}|{}|{}|{}|{}", *c.topic,
                                                        c.silent_secs / 60, health, c.message, text)}));
    }
}

TEST_F(DriveSteps, SilenceCareLooksPastHerOwnWordsAndRespectsTheCaredMarkAndTheBlock) {
    const std::int64_t at = utc(2026, 3, 10, 20);
    const std::int64_t asked = at - 3 * 3600;
    test::add_message(store(), persona(), "user", "发烧了，好难受", asked);
    const std::int64_t mine = test::add_message(store(), persona(), "assistant", "多喝热水", at - 2 * 3600);
    ASSERT_TRUE(store().meta().set_meta("chat_read_" + persona(), std::to_string(mine)));
    now.set(at);
    EXPECT_TRUE(silence_care_step(store(), persona(), recorded.outlet).raised);
    // Raised again on the next pass until the expression pass has answered it.
    EXPECT_TRUE(silence_care_step(store(), persona(), recorded.outlet).raised);
    EXPECT_EQ(recorded.lines().size(), 2u);

    ASSERT_TRUE(store().meta().set_meta(concern_cared_key(persona()), std::to_string(asked)));
    EXPECT_FALSE(silence_care_step(store(), persona(), recorded.outlet).raised);

    ASSERT_TRUE(store().meta().delete_meta(concern_cared_key(persona())));
    ASSERT_TRUE(store().meta().set_meta(character::block_meta_key(persona()),
                                        character::block_state_json({true, "吵", 1})));
    test::CapturedLog log;
    recorded.clear();
    EXPECT_FALSE(silence_care_step(store(), persona(), recorded.outlet).raised);
    EXPECT_TRUE(recorded.lines().empty());
    EXPECT_EQ(log.lines_with("[proactive] 拉黑态，跳过沉默关怀").size(), 1u);
}

}  // namespace
}  // namespace orvane::life
