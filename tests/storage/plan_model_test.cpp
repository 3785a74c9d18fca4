#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/local_dates.h"

namespace orvane::storage {
namespace {

Intent item(std::uint32_t hour, std::string text, std::string status = "planned") {
    Intent intent = new_planned_intent(hour, text);
    intent.status = std::move(status);
    return intent;
}

TEST(PlanSlot, PicksTheLatestStartedItemThatIsNotPassedOver) {
    struct Case {
        std::vector<Intent> plan;
        std::uint32_t hour;
        std::optional<std::size_t> index;
    };
    const std::vector<Case> cases = {
        {{item(7, "a", "done"), item(9, "b")}, 8, std::nullopt},
        {{item(7, "a", "done"), item(9, "b")}, 10, 1},
        {{item(8, "a"), item(10, "b", "outing")}, 11, 0},
        {{item(8, "a", "done"), item(10, "b", "skipped")}, 11, std::nullopt},
        {{item(8, "a", "with_friend"), item(10, "b", "postponed")}, 23, 0},
        {{item(8, "a", "whatever")}, 8, 0},
        {{item(8, "a")}, 7, std::nullopt},
        {{}, 12, std::nullopt},
    };
    for (const Case& c : cases) {
        auto slot = current_slot(c.plan, c.hour);
        ASSERT_EQ(slot.has_value(), c.index.has_value()) << "hour " << c.hour;
        if (slot) {
            EXPECT_EQ(slot->index, *c.index);
            EXPECT_EQ(slot->intent, c.plan[*c.index]);
        }
    }
}

TEST(PlanSlot, ClipOfTheItemInForce) {
    Intent with_clip = item(8, "画画");
    with_clip.clip = "desk_work";
    EXPECT_EQ(current_slot_clip({{with_clip}}, 9), (SlotClip{"desk_work", true}));
    EXPECT_EQ(current_slot_clip({{item(8, "看书")}}, 9), (SlotClip{"", true}));
    EXPECT_EQ(current_slot_clip({{item(8, " \n")}}, 9), (SlotClip{"", false}));
    EXPECT_EQ(current_slot_clip({{item(8, "看书", "done")}}, 9), (SlotClip{"", false}));
    EXPECT_EQ(with_desk_work_clip(item(3, "画画")).clip, "desk_work");
}

TEST(PlanSlot, WithFriendSlotReplacesOrInsertsSortedAndRefusesBlankOrOuting) {
    std::vector<Intent> plan = {item(9, "赶稿"), item(14, "逛街")};
    plan[1].out = true;
    plan[1].place = "商场";
    plan[1].clip = "walk";
    plan[1].sleep = true;

    EXPECT_FALSE(insert_with_friend_slot(plan, 12, " \t"));
    ASSERT_TRUE(insert_with_friend_slot(plan, 14, "  和小雨吃饭 "));
    ASSERT_EQ(plan.size(), 2u);
    Intent expected = item(14, "和小雨吃饭", "with_friend");
    expected.clip = "walk";
    expected.sleep = true;
    EXPECT_EQ(plan[1], expected);

    ASSERT_TRUE(insert_with_friend_slot(plan, 11, "一起画画"));
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[1], item(11, "一起画画", "with_friend"));

    plan[0].status = "outing";
    const auto before = plan;
    EXPECT_FALSE(insert_with_friend_slot(plan, 20, "看电影"));
    EXPECT_EQ(plan, before);
}

TEST(PlanReading, ParseIntentTakesBothFormsAndRejectsTheWholeListOnAnyFault) {
    using nlohmann::json;
    struct Case {
        std::string json_text;
        std::vector<Intent> expected;
    };
    Intent full = item(10, "散步", "done");
    full.clip = "walk";
    full.out = true;
    full.place = "公园";
    full.sleep = false;
    const std::vector<Case> cases = {
        {R"([{"start_hour":9,"text":"画画"}])", {item(9, "画画")}},
        {R"([{"text":"画画","start_hour":9,"mood":null,"extra":[1]}])", {item(9, "画画")}},
        {R"([[10,"散步","done","walk",true,"公园",false],[9,"画画"]])", {item(9, "画画"), full}},
        {R"([])", {}},
        {R"([{"start_hour":9}])", {}},
        {R"({"start_hour":9,"text":"x"})", {}},
        {R"([{"start_hour":9,"text":"x","clip":null}])", {}},
        {R"([{"start_hour":-1,"text":"x"}])", {}},
        {R"([{"start_hour":9.0,"text":"x"}])", {}},
        {R"([{"start_hour":4294967296,"text":"x"}])", {}},
        {R"([{"start_hour":9,"text":"x","out":"yes"}])", {}},
        {R"([[9]])", {}},
        {R"([[9,"x","planned","",false,"",false,1]])", {}},
        {R"([{"start_hour":9,"text":"ok"},{"start_hour":"10","text":"bad"}])", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_intent(json::parse(c.json_text)), c.expected) << c.json_text;
        EXPECT_EQ(parse_intent_text(c.json_text), c.expected) << c.json_text;
    }
    // Only the text form still sees a key given twice.
    EXPECT_EQ(parse_intent_text(R"([{"start_hour":9,"text":"a","text":"b"}])"), std::vector<Intent>{});
    EXPECT_EQ(intent_field("sleep"), IntentField::Sleep);
    EXPECT_EQ(intent_field("Sleep"), IntentField::Ignored);
}

TEST(PlanReading, PlansFromOutsideAreKeptInStartHourOrder) {
    // Unsorted, the 8 o'clock item would be "in force" at 11 over the 10 o'clock one.
    const std::vector<Intent> parsed = parse_intent_text(R"([{"start_hour":10,"text":"b"},
        {"start_hour":8,"text":"a"},{"start_hour":10,"text":"c"}])");
    EXPECT_EQ(parsed, (std::vector<Intent>{item(8, "a"), item(10, "b"), item(10, "c")}));

    test::TempStore temp;
    ASSERT_TRUE(
        temp.store().plans().upsert_schedule_day("p", "2026-03-05", {item(21, "睡觉"), item(7, "起床")}));
    EXPECT_EQ(temp.store().plans().get_schedule_day("p", "2026-03-05"),
              (std::vector<Intent>{item(7, "起床"), item(21, "睡觉")}));
    EXPECT_EQ(current_slot(*temp.store().plans().get_schedule_day("p", "2026-03-05"), 22)->intent.text,
              "睡觉");
}

TEST(PlanCalendar, RestDays) {
    struct Case {
        util::CalendarDate date;
        bool rest;
    };
    const std::vector<Case> cases = {
        {{2026, 1, 4}, false},    // Sunday, a make-up workday
        {{2026, 2, 14}, false},   // Saturday and 情人节, a make-up workday
        {{2026, 10, 10}, false},  // Saturday, a make-up workday
        {{2026, 1, 3}, true},     // Saturday
        {{2026, 2, 17}, true},    // 春节, a Tuesday
        {{2029, 2, 14}, true},    // a Wednesday with a festival name
        {{2029, 10, 2}, true},    // a Tuesday in the October holiday
        {{2029, 5, 3}, true},     // a Thursday in the May holiday
        {{2029, 3, 15}, false},   // a Thursday
        {{2027, 2, 14}, true},    // the same date as 2026's make-up day, another year
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_rest_day(c.date), c.rest) << util::date_string(c.date);
    }
    test::ScopedTz tz("Asia/Shanghai");
    EXPECT_FALSE(is_rest_day(test::utc(2026, 1, 3, 16, 30)));  // 00:30 on 4 January in Shanghai
    EXPECT_TRUE(is_rest_day(test::utc(2026, 1, 3, 15, 30)));
}

ScenarioAnchor anchor_on(std::optional<std::int64_t> at) {
    ScenarioAnchor anchor;
    anchor.anchor_at = at;
    return anchor;
}

TEST(PlanCalendar, AnchorPhaseByLocalDaysMostPressingFirstFoundOnTies) {
    test::ScopedTz tz("Asia/Shanghai");
    const std::int64_t now = test::utc(2026, 6, 10, 2);  // 10:00 local
    const std::int64_t day = 86'400;
    // 23:59 local of the day so many days from today.
    auto late_on = [&](std::int64_t days) { return test::utc(2026, 6, 10, 15, 59) + days * day; };
    struct Case {
        std::vector<std::optional<std::int64_t>> anchors;
        AnchorPhase phase;
    };
    const std::vector<Case> cases = {
        {{}, AnchorPhase::FarAhead},
        {{std::nullopt}, AnchorPhase::FarAhead},
        {{late_on(61)}, AnchorPhase::FarAhead},
        {{late_on(60)}, AnchorPhase::MonthAhead},
        {{late_on(31)}, AnchorPhase::MonthAhead},
        {{late_on(30)}, AnchorPhase::Sprint},
        {{late_on(8)}, AnchorPhase::Sprint},
        {{late_on(7)}, AnchorPhase::ThisWeek},
        {{late_on(1)}, AnchorPhase::ThisWeek},
        {{late_on(0)}, AnchorPhase::Today},
        {{test::utc(2026, 6, 9, 16)}, AnchorPhase::Today},  // 00:00 local today
        {{late_on(-3)}, AnchorPhase::JustPast},
        {{test::utc(2026, 6, 5, 16)}, AnchorPhase::LongPast},  // exactly four days past
        {{late_on(5), late_on(0)}, AnchorPhase::Today},
        {{late_on(0), late_on(5)}, AnchorPhase::Today},
        {{late_on(0), late_on(-1)}, AnchorPhase::Today},
        {{late_on(-1), late_on(0)}, AnchorPhase::JustPast},
        {{late_on(-9), late_on(90)}, AnchorPhase::FarAhead},
        {{std::nullopt, late_on(-9)}, AnchorPhase::LongPast},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<ScenarioAnchor> anchors;
        for (auto at : cases[i].anchors) {
            anchors.push_back(anchor_on(at));
        }
        EXPECT_EQ(anchor_phase(anchors, now), cases[i].phase) << "case " << i;
    }
}

TEST(PlanCalendar, AnchorPhaseCountsDaysAcrossDaylightSavingChanges) {
    {
        // Berlin's 29 March 2026 has 23 hours: four calendar days are less
        // than four times 86,400 seconds.
        test::ScopedTz tz("Europe/Berlin");
        std::vector<ScenarioAnchor> anchors = {anchor_on(test::utc(2026, 3, 27, 11))};
        EXPECT_EQ(anchor_phase(anchors, test::utc(2026, 3, 31, 8)), AnchorPhase::LongPast);
        anchors = {anchor_on(test::utc(2026, 3, 30, 8))};
        EXPECT_EQ(anchor_phase(anchors, test::utc(2026, 3, 28, 22)), AnchorPhase::ThisWeek);
    }
    {
        // Santiago's 6 September 2026 begins at 01:00: its midnight never happens.
        test::ScopedTz tz("America/Santiago");
        const std::int64_t first_instant = 1'788'667'200;  // 01:00 -03
        std::vector<ScenarioAnchor> anchors = {anchor_on(first_instant + 3600)};
        EXPECT_EQ(anchor_phase(anchors, first_instant), AnchorPhase::Today);
        EXPECT_EQ(anchor_phase(anchors, first_instant - 60), AnchorPhase::ThisWeek);  // 23:59 the day before
    }
}

TEST(PlanText, StripQuoteMarks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  “今天想去看海。”  ", "今天想去看海。"},
        {"\"看海\".", "看海"},
        {"、、看海、", "看海"},
        {"\" 看海 \"", " 看海 "},
        {"“”", ""},
        {"看.海", "看.海"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(strip_quote_marks(in), out) << in;
    }
}

class PlanGate : public ::testing::Test {
protected:
    test::TempStore temp_;
    Store& store() { return temp_.store(); }
    static constexpr std::string_view kDay = "2026-03-05";
};

TEST_F(PlanGate, HoldsUntilThePlanExistsOrSixHoldsOrALastingFailure) {
    EXPECT_TRUE(plan_gate_active(store(), "p", kDay));
    for (std::int64_t n = 1; n <= 6; ++n) {
        EXPECT_EQ(bump_plan_gate_defers(store(), "p", kDay), n);
        EXPECT_EQ(plan_gate_active(store(), "p", kDay), n < 6) << n;
    }
    EXPECT_EQ(store().meta().get_meta("plan_gate_defers_p_2026-03-05"), "6");
    // Counted per persona and day.
    EXPECT_TRUE(plan_gate_active(store(), "q", kDay));
    EXPECT_TRUE(plan_gate_active(store(), "p", "2026-03-06"));

    ASSERT_TRUE(store().plans().upsert_schedule_day("q", kDay, {}));
    EXPECT_FALSE(plan_gate_active(store(), "q", kDay));

    ASSERT_TRUE(store().meta().set_meta("plan_fallback_kind", "transient"));
    EXPECT_TRUE(plan_gate_active(store(), "r", kDay));
    ASSERT_TRUE(store().meta().set_meta("plan_fallback_kind", "blocked"));
    EXPECT_FALSE(plan_gate_active(store(), "r", kDay));
}

TEST_F(PlanGate, UnreadableCountsStartFromZero) {
    for (const char* stored : {"五", "", "+", "3x", "99999999999999999999"}) {
        ASSERT_TRUE(store().meta().set_meta(plan_gate_defers_key("p", kDay), stored));
        EXPECT_EQ(plan_gate_defers(store(), "p", kDay), 0) << stored;
        EXPECT_TRUE(plan_gate_active(store(), "p", kDay));
    }
    ASSERT_TRUE(store().meta().set_meta(plan_gate_defers_key("p", kDay), "+5"));
    EXPECT_EQ(bump_plan_gate_defers(store(), "p", kDay), 6);
    EXPECT_FALSE(plan_gate_active(store(), "p", kDay));
}

}  // namespace
}  // namespace orvane::storage
