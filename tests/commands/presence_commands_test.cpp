#include <gtest/gtest.h>

#include "character/block_state.h"
#include "commands/command_fixture.h"
#include "storage/records/day_plans.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "support/scoped_tz.h"
#include "util/clock.h"

namespace orvane::commands {
namespace {

using nlohmann::json;

// Local wall-clock readings in UTC, so the zone's offset is 0.
class PresenceCommands : public ::testing::Test {
protected:
    std::string status_at(std::int64_t t) {
        util::ScopedNow now(t);
        return f.ok("get_status")["text"].get<std::string>();
    }
    void trip(std::string_view note, std::int64_t start, std::int64_t end) {
        ASSERT_TRUE(f.store().trips().add_trip(f.persona_id(), "大理", note, start, end, "active"));
    }

    test::ScopedTz tz{"UTC"};
    test::CommandFixture f;
};

TEST_F(PresenceCommands, AtHomeWithoutAPlanSheSleepsFromElevenToSix) {
    const struct {
        int hour, minute, second;
        const char* text;
    } cases[] = {
        {5, 59, 59, "睡了"}, {6, 0, 0, "在家待着"}, {22, 59, 59, "在家待着"},
        {23, 0, 0, "睡了"},  {0, 0, 0, "睡了"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(status_at(test::utc(2026, 3, 5, c.hour, c.minute, c.second)), c.text);
    }
}

TEST_F(PresenceCommands, ThePlanSlotInForceGivesTheStatusAndItsClip) {
    const std::int64_t ten = test::utc(2026, 3, 5, 10);
    storage::Intent reading = storage::new_planned_intent(9, "在看书");
    reading.clip = "read_book";
    storage::Intent blank = storage::new_planned_intent(14, "");
    blank.clip = "sofa_nap";
    ASSERT_TRUE(f.store().plans().upsert_schedule_day(f.persona_id(), "2026-03-05", {reading, blank}));
    EXPECT_EQ(status_at(ten), "在看书");
    // An empty text falls back to the time of day, but its clip still shows.
    const std::int64_t three = test::utc(2026, 3, 5, 15);
    EXPECT_EQ(status_at(three), "在家待着");
    util::ScopedNow now(three);
    json state = f.ok("get_state", {}, "main");
    EXPECT_EQ(state["activity_clip"], "sofa_nap");
    EXPECT_EQ(state["activity_semantic"], false);
    EXPECT_EQ(state["away"], false);
}

TEST_F(PresenceCommands, ATripSpeaksThroughStateAndStatus) {
    const std::int64_t now = test::utc(2026, 3, 5, 12);
    const struct {
        const char* note;
        std::int64_t length;
        const char* activity;
    } cases[] = {
        {"去看一个很久没见的老朋友顺便逛逛古城", 3 * 3600, "去看一个很久没见的老朋友顺便逛逛…"},
        {"  ", 3 * 3600, "去大理办点事"},
        {"散心", 43'200, "在大理旅游"},
        {"散心", 43'199, "散心"},
    };
    std::int64_t start = now - 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.activity);
        // Each trip starts after the one before, so it is the one in force.
        ++start;
        trip(c.note, start, start + c.length);
        util::ScopedNow at(now);
        json state = f.ok("get_state", {}, "main");
        EXPECT_EQ(state["activity"], c.activity);
        EXPECT_EQ(state["away"], true);
        EXPECT_TRUE(state["away_note"].get<std::string>().starts_with("去大理了，")) << state.dump();
        EXPECT_EQ(f.ok("get_status")["text"], c.activity);
    }
}

TEST_F(PresenceCommands, ANewPersonaGetsADefaultStateAndNoBlock) {
    json state = f.ok("get_state", {}, "main");
    EXPECT_EQ(state["activity"], "待着");
    EXPECT_EQ(state["away"], false);
    EXPECT_EQ(state["activity_is_fact"], true);
    EXPECT_EQ(state.size(), 13u);
    EXPECT_TRUE(f.companions->by_persona.contains(f.persona_id()));
    EXPECT_EQ(f.ok("get_block", {{"personaId", "someone"}}),
              (json{{"blocked", false}, {"reason", ""}, {"blocked_at", 0}}));
    ASSERT_TRUE(f.store().meta().set_meta(character::block_meta_key("someone"),
                                          character::block_state_json({true, "哼", 123})));
    EXPECT_EQ(f.ok("get_block", {{"personaId", "someone"}}),
              (json{{"blocked", true}, {"reason", "哼"}, {"blocked_at", 123}}));
}

}  // namespace
}  // namespace orvane::commands
