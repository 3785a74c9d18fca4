#include "character/hunger_round.h"

#include <gtest/gtest.h>

#include "character/body.h"
#include "character/economy.h"
#include "round_fixture.h"
#include "storage/records/events.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "util/clock.h"
#include "util/random.h"

namespace orvane::character::testing {
namespace {

using namespace std::chrono_literals;

TEST(HungerDecisionText, ReadsTheTagThatComesFirstAndCleansTheMutter) {
    struct Case {
        std::string answer;
        bool eat;
        std::string mutter;
    };
    const std::vector<Case> cases = {
        {"[Skip] 等会儿吧", false, "等会儿吧"},
        {"好的[eat]“走，吃饭去”", true, "走，吃饭去"},
        {"[skip]先不吃[eat]", false, "先不吃[eat]"},
        {"[EAT]", true, "不行，得先吃点东西了。"},
        {"[skip]  「」 ", false, "先忙完这段再说吧。"},
        {" \r\n  \r\n（饿是饿，先画完）\r\n第三行", false, "饿是饿，先画完"},
        {"", false, "先忙完这段再说吧。"},
        // Closing forms stay at the start and opening forms at the end.
        {"[eat]”好“", true, "”好“"},
        {"[eat]\"'(“（「饭」）”)'\"", true, "饭"},
    };
    for (const auto& c : cases) {
        const HungerDecision decision = read_hunger_decision(c.answer);
        EXPECT_EQ(decision.eat, c.eat) << c.answer;
        EXPECT_EQ(decision.mutter, c.mutter) << c.answer;
    }
    std::string long_text;
    for (int i = 0; i < 90; ++i) {
        long_text += "饿";
    }
    EXPECT_EQ(clean_decision_text(long_text, "x", 80), long_text.substr(0, 80 * 3));
}

TEST(HungerDecisionText, PicksTheMealByHourAndPricesItInTenCents) {
    const std::vector<std::pair<std::uint32_t, std::string_view>> meals = {
        {0, "深夜点了份外卖"},  {5, "深夜点了份外卖"},  {6, "外卖点了早饭"},  {9, "外卖点了早饭"},
        {10, "外卖点了午饭"},   {14, "外卖点了午饭"},   {15, "外卖点了晚饭"}, {20, "外卖点了晚饭"},
        {21, "深夜点了份外卖"}, {23, "深夜点了份外卖"},
    };
    for (const auto& [hour, meal] : meals) {
        EXPECT_EQ(meal_for_hour(hour), meal) << hour;
    }
    EXPECT_EQ(meal_cost_cents(0), 1500);
    EXPECT_EQ(meal_cost_cents(0.5), 3000);
    EXPECT_EQ(meal_cost_cents(0.99999), 4500);
    EXPECT_EQ(meal_cost_cents(7), 4500);
    EXPECT_EQ(meal_cost_cents(0.1234), 1870);
}

class HungerRoundTest : public RoundTest {
protected:
    HungerRoundTest() : persona(persona_named("p1", true)) {}

    void set_hunger(double hunger) {
        BodyState body;
        body.hunger = hunger;
        body.sleep_debt = 1.5;
        save_body_state(store(), persona.id, body);
    }
    std::uint32_t count() { return meal_decisions_today(store(), persona.id, kDay1); }
    HungerPass fired_pass(double hunger) {
        return HungerPass{
            true, {FiredDrive{hunger / 100, DriveId::Hunger}}, false, hunger, kDay1, util::now_secs()};
    }
    std::vector<storage::EventRecord> meals() {
        std::vector<storage::EventRecord> out;
        for (auto& event : events_of()) {
            if (event.kind == "meal") {
                out.push_back(event);
            }
        }
        return out;
    }
    std::vector<storage::EventRecord> events_of() { return events(persona.id); }
    std::vector<platform::RecordedEvent> bubbles() const { return pages.events_named("companion-say"); }
    void run_round(bool counted = true) {
        hunger_round(services(), store(), *companions, persona, kDay1, counted);
    }

    static constexpr const char* kDay1 = "2026-03-10";
    Persona persona;
};

TEST_F(HungerRoundTest, StartsOnlyWhenTheHungerDriveFiredWhileAwake) {
    runtime.stop();  // the started rounds stay queued: only the start is looked at
    HungerPass pass = fired_pass(90);
    pass.asleep = true;
    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, pass),
              HungerRoundStart::NotDue);
    pass = fired_pass(90);
    pass.fired = {FiredDrive{0.9, DriveId::Fun}};
    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, pass),
              HungerRoundStart::NotDue);
    pass = fired_pass(90);
    pass.drives_enabled = false;
    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, pass),
              HungerRoundStart::NotDue);
    EXPECT_EQ(count(), 0u);
}

TEST_F(HungerRoundTest, ARecentMealHoldsTheRoundBackUnlessHungerIsCapped) {
    runtime.stop();
    set_now(utc(2026, 3, 10, 10, 1));
    ASSERT_TRUE(store().events().add_event(persona.id, "meal", "午饭", std::nullopt, 0).has_value());
    set_now(utc(2026, 3, 10, 14));  // 3 h 59 min later

    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, fired_pass(99)),
              HungerRoundStart::RecentMeal);
    EXPECT_EQ(log.lines_with("[body] 刚吃过/日程饭已供（4h 内有 MEAL），饥饿回合不开").size(), 1u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, fired_pass(100)),
              HungerRoundStart::Counted);
    EXPECT_EQ(count(), 1u);

    set_now(utc(2026, 3, 10, 14, 1));  // exactly 4 h: no longer recent
    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, fired_pass(99)),
              HungerRoundStart::Counted);
    EXPECT_EQ(count(), 2u);
}

TEST_F(HungerRoundTest, CountsTwoRoundsADayAndGivesOneMoreOnlyAtHundred) {
    runtime.stop();
    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, fired_pass(80)),
              HungerRoundStart::Counted);
    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, fired_pass(80)),
              HungerRoundStart::Counted);
    EXPECT_EQ(count(), 2u);

    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, fired_pass(90)),
              HungerRoundStart::QuotaSpent);
    EXPECT_EQ(log.lines_with("[body] 今日饥饿决策回合已达 2 次上限，跳过").size(), 1u);
    EXPECT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, fired_pass(100)),
              HungerRoundStart::Exception);
    EXPECT_EQ(log.lines_with("[body] 饥饿已封顶但今日 2 次配额耗尽，封顶例外再给一次回合").size(), 1u);
    EXPECT_EQ(count(), 2u);
}

TEST_F(HungerRoundTest, AStartedRoundAsksTheModelEatsAndMutters) {
    set_hunger(90);
    answer("好的[eat]“走，吃饭去”");
    {
        std::lock_guard lock(companions->mutex);
        companions->state_for(persona.id).activity = "  在画稿  ";
    }
    util::ScopedRandom random(draws({0.5}));
    ASSERT_EQ(start_hunger_round_if_due(services(), shared_store(), companions, persona, fired_pass(90)),
              HungerRoundStart::Counted);
    ASSERT_TRUE(pages.wait_for("companion-say", 1, 10s));

    const auto requests = misc_requests();
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json& body = requests[0].json;
    EXPECT_EQ(body["kind"], "mutter_decision");
    EXPECT_EQ(body["variant"], "hunger");
    EXPECT_EQ(body["persona_id"], "p1");
    EXPECT_EQ(body["scene"], "decision");
    EXPECT_EQ(body["context"], "人设全文\n\n此刻情境");
    EXPECT_EQ(body["hunger"], 90.0);
    EXPECT_EQ(body["sleep_debt"], 1.5);
    EXPECT_EQ(body["activity_text"], "在画稿");
    EXPECT_EQ(body["time_anchor"], "【时间】现在");
    EXPECT_EQ(scenes(), std::vector<ContextScene>{ContextScene::Decision});

    const auto said = bubbles();
    EXPECT_EQ(said[0].payload["kind"], "mutter");
    EXPECT_EQ(said[0].payload["text"], "走，吃饭去");
    EXPECT_EQ(said[0].payload["persona_id"], "p1");
    EXPECT_FALSE(said[0].payload.contains("msg_id"));
    const auto eaten = meals();
    ASSERT_EQ(eaten.size(), 1u);
    EXPECT_TRUE(eaten[0].content.starts_with("外卖点了午饭")) << eaten[0].content;
    EXPECT_EQ(store().money().get_balance(persona.id), 860'000 - 3000);
    EXPECT_EQ(load_body_state(store(), persona.id).hunger, 0);
    EXPECT_EQ(count(), 1u);  // a round that reached the model keeps its count
    EXPECT_EQ(log.lines_with("[body] 饥饿决策回合 → eat=true 嘟囔 len=5").size(), 1u);
}

TEST_F(HungerRoundTest, LateAtNightTheTakeawayIsTheLateOne) {
    set_now(utc(2026, 3, 10, 22, 30));
    set_hunger(95);
    answer("[eat]");
    run_round();
    const auto eaten = meals();
    ASSERT_EQ(eaten.size(), 1u);
    EXPECT_TRUE(eaten[0].content.starts_with("深夜点了份外卖")) << eaten[0].content;
    EXPECT_EQ(bubbles().at(0).payload["text"], "不行，得先吃点东西了。");
}

TEST_F(HungerRoundTest, AMealSheCannotPayLeavesHerHungryAndSheSaysSo) {
    persona.economic_profile->start_balance = 10;  // 10 yuan, below every takeaway
    set_hunger(90);
    answer("[eat] 点个外卖");
    run_round();
    EXPECT_EQ(bubbles().at(0).payload["text"], "点个外卖……算了，看了眼卡里还是不点了。");
    EXPECT_TRUE(meals().empty());
    EXPECT_EQ(load_body_state(store(), persona.id).hunger, 90);
    EXPECT_EQ(store().money().get_balance(persona.id), 1000);
}

TEST_F(HungerRoundTest, SkippingOrAnAnswerWithoutTextFeedsNobody) {
    set_hunger(90);
    fake.once("/v1/misc", test::FakeReply::json({{"reply", "[eat]"}}));
    run_round();
    fake.once("/v1/misc", test::FakeReply::json({{"text", "[skip]再画一会儿"}}));
    run_round();
    const auto said = bubbles();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0].payload["text"], "先忙完这段再说吧。");
    EXPECT_EQ(said[1].payload["text"], "再画一会儿");
    EXPECT_TRUE(meals().empty());
    EXPECT_EQ(load_body_state(store(), persona.id).hunger, 90);
}

TEST_F(HungerRoundTest, EndsWithoutAskingWhenHungerFellMeanwhileAndGivesTheCountBack) {
    ASSERT_TRUE(store().meta().set_meta(meal_decisions_meta_key(kDay1, persona.id), "1").has_value());
    set_hunger(70);
    run_round();
    EXPECT_TRUE(misc_requests().empty());
    EXPECT_TRUE(bubbles().empty());
    EXPECT_EQ(count(), 0u);
}

TEST_F(HungerRoundTest, AFailedCallGivesBackOnlyACountedRound) {
    ASSERT_TRUE(store().meta().set_meta(meal_decisions_meta_key(kDay1, persona.id), "2").has_value());
    set_hunger(100);
    fake.on("/v1/misc", test::FakeReply::json({{"error", "down"}}, 500));
    run_round(false);  // the exception round at hunger 100
    EXPECT_EQ(count(), 2u);
    run_round(true);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(log.lines_with("[body] 饥饿决策回合 LLM 调用失败（下个不应期后再试），归还今日配额").size(),
              2u);
    EXPECT_TRUE(bubbles().empty());
    EXPECT_TRUE(meals().empty());
}

}  // namespace
}  // namespace orvane::character::testing
