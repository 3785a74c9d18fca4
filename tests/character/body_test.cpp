#include "character/body.h"

#include <atomic>
#include <thread>

#include "body_fixture.h"
#include "character/persona_locks.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::character {
namespace {

using testing::CharacterStoreTest;
using testing::kDay;
using testing::kHour;
using testing::utc;

class BodyTest : public CharacterStoreTest {
protected:
    Persona persona_ = persona_named("p", false);

    void store_state(const BodyState& state) { save_body_state(store(), "p", state); }
    BodyState state() { return load_body_state(store(), "p"); }

    enum class Read { Yes, No };

    // A user's chat message at t; read moves her chat watermark onto it.
    void chat_at(std::int64_t t, Read read = Read::Yes, const char* role = "user") {
        auto session = store().messages().current_session_id("p");
        ASSERT_TRUE(session.has_value());
        auto id = store().messages().insert_message(*session, role, "在吗", "", "wechat", "text", "", t);
        ASSERT_TRUE(id.has_value());
        if (read == Read::Yes) {
            put_meta("chat_read_p", std::to_string(*id));
        }
    }

    std::size_t events_of(const std::string& kind) {
        std::size_t n = 0;
        for (const auto& e : events("p", 100)) {
            n += e.kind == kind ? 1 : 0;
        }
        return n;
    }
};

TEST_F(BodyTest, StoredFormReadsBothShapesAndFallsBackToDefault) {
    BodyState full{42.5, 100, 1.5, 200, std::string("2026-03-09"), std::string("2026-03-10")};
    EXPECT_EQ(body_state_json(full),
              R"({"hunger":42.5,"last_meal_ts":100,"sleep_debt":1.5,"last_tick_ts":200,)"
              R"("last_late_day":"2026-03-09","last_seen_day":"2026-03-10"})");
    EXPECT_EQ(parse_body_state(body_state_json(full)), full);
    EXPECT_EQ(parse_body_state(body_state_json(BodyState{})), BodyState{});
    EXPECT_EQ(body_state_json(BodyState{}),
              R"({"hunger":0.0,"last_meal_ts":null,"sleep_debt":0.0,"last_tick_ts":null,)"
              R"("last_late_day":null,"last_seen_day":null})");
    EXPECT_EQ(parse_body_state(R"([42.5,100,1.5,200,"2026-03-09","2026-03-10"])"), full);
    EXPECT_EQ(parse_body_state(R"({"hunger":7,"extra":[1]})"), (BodyState{7, {}, 0, {}, {}, {}}));
    EXPECT_EQ(parse_body_state(R"({"hunger":7,"hunger":8})"), std::nullopt);
    EXPECT_EQ(parse_body_state(R"({"hunger":"7"})"), std::nullopt);

    put_meta(body_meta_key("p"), "{broken");
    EXPECT_EQ(state(), BodyState{});
}

TEST_F(BodyTest, FirstPassStoresAFreshState) {
    const std::int64_t now = utc(2026, 3, 10, 14);
    record_body_day(store(), persona_, "2026-03-10", now);
    const auto [asleep, hunger] = advance_hunger(store(), persona_, "2026-03-10", now);
    EXPECT_FALSE(asleep);
    EXPECT_EQ(hunger, 0);
    EXPECT_EQ(state(), (BodyState{0, {}, 0, now, {}, std::string("2026-03-10")}));
}

TEST_F(BodyTest, HungerGrowsWhileAwakeUpToItsCap) {
    const std::int64_t now = utc(2026, 3, 10, 14);
    struct Row {
        double hunger;
        std::int64_t since_tick;
        double expected;
    };
    for (const Row& row : std::vector<Row>{
             {0, 2 * kHour, 24}, {20, 10 * kHour, 100}, {0, 100 * kHour, 100}, {50, -kHour, 50}}) {
        store_state({row.hunger, {}, 0, now - row.since_tick, {}, std::string("2026-03-10")});
        EXPECT_DOUBLE_EQ(advance_hunger(store(), persona_, "2026-03-10", now).second, row.expected);
        EXPECT_EQ(state().last_tick_ts, now);
    }
}

TEST_F(BodyTest, HungerFreezesWhileAsleepAndWakingAddsNothingForTheNight) {
    std::int64_t t = utc(2026, 3, 10, 23);
    store_state({20, {}, 0, t, {}, std::string("2026-03-10")});
    for (; t < utc(2026, 3, 11, 7); t += kHour) {
        const auto [asleep, hunger] = advance_hunger(store(), persona_, util::local_date_string(t), t);
        EXPECT_TRUE(asleep);
        EXPECT_EQ(hunger, 20);
    }
    const auto [asleep, hunger] = advance_hunger(store(), persona_, "2026-03-11", utc(2026, 3, 11, 7, 30));
    EXPECT_FALSE(asleep);
    EXPECT_DOUBLE_EQ(hunger, 20 + 12.0 * 1.5);  // 06:00 to 07:30; the night counts nothing
}

TEST_F(BodyTest, AsleepFollowsThePlanThenTheWindow) {
    Persona owl = persona_;
    owl.sleep_window = SleepWindow{2, 10};
    EXPECT_TRUE(is_asleep(owl, 3, {}));
    EXPECT_FALSE(is_asleep(owl, 23, {}));
    EXPECT_TRUE(is_asleep(persona_, 23, {}));
    EXPECT_TRUE(is_asleep(persona_, 6, {}));
    EXPECT_FALSE(is_asleep(persona_, 7, {}));
    EXPECT_FALSE(is_asleep(persona_, 2, {false, true}));
    EXPECT_TRUE(is_asleep(persona_, 14, {true, false}));
    EXPECT_TRUE(is_asleep(persona_, 14, {std::nullopt, true}));
}

TEST_F(BodyTest, LateNightIsRecordedOncePerDate) {
    const std::int64_t one_am = utc(2026, 3, 11, 1);
    chat_at(one_am - 5 * 60);
    record_body_day(store(), persona_, "2026-03-11", one_am);
    EXPECT_DOUBLE_EQ(state().sleep_debt, 1.5);
    EXPECT_EQ(state().last_late_day, "2026-03-11");
    EXPECT_EQ(store().meta().get_meta(late_night_meta_key("2026-03-11", "p")), "1");
    chat_at(one_am + 10 * 60);
    record_body_day(store(), persona_, "2026-03-11", one_am + 15 * 60);
    EXPECT_DOUBLE_EQ(state().sleep_debt, 1.5);
    EXPECT_EQ(events_of("late_night"), 1U);
    const auto recent = events("p", 1);
    EXPECT_EQ(recent[0].content, "过了半夜还没睡，一直忙到这个点");

    // 23:30 and 00:30 belong to two dates.
    chat_at(utc(2026, 3, 11, 23, 25));
    record_body_day(store(), persona_, "2026-03-11", utc(2026, 3, 11, 23, 30));
    EXPECT_DOUBLE_EQ(state().sleep_debt, 1.5);
    chat_at(utc(2026, 3, 12, 0, 25));
    record_body_day(store(), persona_, "2026-03-12", utc(2026, 3, 12, 0, 30));
    EXPECT_DOUBLE_EQ(state().sleep_debt, 3.0);
}

TEST_F(BodyTest, LateNightNeedsTheWindowAndAFreshChat) {
    Persona owl = persona_;
    owl.sleep_window = SleepWindow{2, 10};
    chat_at(utc(2026, 3, 11, 23, 25));
    record_body_day(store(), owl, "2026-03-11", utc(2026, 3, 11, 23, 30));
    EXPECT_EQ(state().sleep_debt, 0);  // her late window is only 00:00 to 04:59
    chat_at(utc(2026, 3, 12, 3, 0));
    record_body_day(store(), owl, "2026-03-12", utc(2026, 3, 12, 3, 11));
    EXPECT_EQ(state().sleep_debt, 0);  // 11 minutes old
    record_body_day(store(), owl, "2026-03-12", utc(2026, 3, 12, 3, 10));
    EXPECT_DOUBLE_EQ(state().sleep_debt, 1.5);

    store_state({0, {}, 6, {}, std::string("2026-03-12"), std::string("2026-03-12")});
    chat_at(utc(2026, 3, 13, 1, 0));
    record_body_day(store(), persona_, "2026-03-13", utc(2026, 3, 13, 1, 0));
    EXPECT_EQ(state().sleep_debt, 6);
}

TEST_F(BodyTest, OnlyAChatMessageSheHasReadKeepsHerUpLate) {
    const std::int64_t one_am = utc(2026, 3, 11, 1);
    chat_at(one_am - 15 * 60);
    chat_at(one_am - 60, Read::No);
    chat_at(one_am - 30, Read::No, "assistant");  // her own words count as read
    record_body_day(store(), persona_, "2026-03-11", one_am);
    EXPECT_DOUBLE_EQ(state().sleep_debt, 1.5);

    // Only unread messages in the last 10 minutes: the newest read one is older.
    chat_at(utc(2026, 3, 12, 0, 50));
    chat_at(utc(2026, 3, 12, 1, 0), Read::No);
    record_body_day(store(), persona_, "2026-03-12", utc(2026, 3, 12, 1, 5));
    EXPECT_DOUBLE_EQ(state().sleep_debt, 1.5);
    EXPECT_FALSE(store().meta().get_meta(late_night_meta_key("2026-03-12", "p")));
    EXPECT_EQ(events_of("late_night"), 1U);
}

TEST_F(BodyTest, ANormalDayWipesTheDebt) {
    BodyState s{0, {}, 5, {}, std::string("2026-03-09"), std::string("2026-03-10")};
    start_body_day(s, "2026-03-11");
    EXPECT_EQ(s.sleep_debt, 0);
    EXPECT_EQ(s.last_seen_day, "2026-03-11");

    BodyState after_late{0, {}, 5, {}, std::string("2026-03-10"), std::string("2026-03-10")};
    start_body_day(after_late, "2026-03-11");
    EXPECT_EQ(after_late.sleep_debt, 5);
    start_body_day(after_late, "2026-03-11");
    EXPECT_EQ(after_late.sleep_debt, 5);
    start_body_day(after_late, "2026-03-12");
    EXPECT_EQ(after_late.sleep_debt, 0);

    BodyState heavy{0, {}, 10, {}, std::string("2026-03-09"), std::string("2026-03-10")};
    start_body_day(heavy, "2026-03-11");
    EXPECT_EQ(heavy.sleep_debt, 2);
}

TEST_F(BodyTest, MealAtHomeWithoutMoney) {
    store_state({80, {}, 0, {}, {}, {}});
    EXPECT_EQ(eat_meal(store(), persona_, "外卖点了午饭", 2'000), "吃上了：外卖点了午饭。肚子饱了。");
    EXPECT_EQ(state().hunger, 0);
    EXPECT_EQ(state().last_meal_ts, util::now_secs());
    EXPECT_EQ(events("p", 1).at(0).content, "外卖点了午饭（家里随便对付了一口）");
    EXPECT_FALSE(store().money().get_balance("p").has_value());
}

TEST_F(BodyTest, PaidMealsAndAnEmptyAccount) {
    Persona rich = persona_named("r", true);
    save_body_state(store(), "r", {80, {}, 0, {}, {}, {}});
    EXPECT_EQ(eat_meal(store(), rich, "外卖点了午饭", 0), "吃上了：外卖点了午饭，花了小几十块。肚子饱了。");
    EXPECT_EQ(store().money().get_balance("r"), 860'000 - 1);
    EXPECT_EQ(load_body_state(store(), "r").hunger, 0);
    const auto recent = events("r", 2);
    EXPECT_EQ(recent[0].kind, "meal");
    EXPECT_EQ(recent[0].content, "外卖点了午饭,花了小几十块");
    EXPECT_EQ(recent[1].kind, "economy_out");
    EXPECT_EQ(eat_meal(store(), rich, "外卖点了晚饭", 4'500),
              "吃上了：外卖点了晚饭，花了百来块以内。肚子饱了。");

    Persona broke = persona_named("b", true);
    broke.economic_profile->start_balance = 0;
    save_body_state(store(), "b", {80, {}, 0, {}, {}, {}});
    EXPECT_EQ(eat_meal(store(), broke, "外卖点了午饭", 1'500), "没吃上：卡里的钱不够这一顿。");
    EXPECT_EQ(load_body_state(store(), "b").hunger, 80);
    for (const auto& e : events("b", 10)) {
        EXPECT_NE(e.kind, "meal");
    }
}

TEST_F(BodyTest, AMealSavedDuringTheLifeLoopsStepIsKept) {
    const std::int64_t now = util::now_secs();
    for (int round = 0; round < 20; ++round) {
        store_state({90, {}, 0, now, {}, std::string("2026-03-10")});
        std::atomic<bool> stop{false};
        std::thread life_loop([&] {
            while (!stop.load()) {
                (void)advance_hunger(store(), persona_, "2026-03-10", now);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        (void)eat_meal(store(), persona_, "外卖点了午饭", 1'500);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        life_loop.join();
        EXPECT_EQ(state().hunger, 0) << round;
        EXPECT_EQ(state().last_meal_ts, now);
    }
}

TEST_F(BodyTest, MealDecisionCounter) {
    EXPECT_EQ(meal_decisions_today(store(), "p", "2026-03-10"), 0U);
    put_meta(meal_decisions_meta_key("2026-03-10", "p"), "2");
    EXPECT_EQ(meal_decisions_today(store(), "p", "2026-03-10"), 2U);
    for (const char* expected : {"1", "0", "0"}) {
        refund_meal_decision("p", "2026-03-10", store());
        EXPECT_EQ(store().meta().get_meta("body_meal_decisions_2026-03-10_p"), expected);
    }
    for (const char* bad : {"-1", "x", "4294967296", " 3"}) {
        put_meta(meal_decisions_meta_key("2026-03-10", "p"), bad);
        EXPECT_EQ(meal_decisions_today(store(), "p", "2026-03-10"), 0U) << bad;
    }
}

TEST_F(BodyTest, BodyBlock) {
    const std::int64_t afternoon = utc(2026, 3, 10, 14);
    EXPECT_EQ(body_state_block(store(), "p", afternoon), "");
    struct Row {
        BodyState state;
        std::int64_t at;
        const char* block;
    };
    const char* tail = "。（这是你身体的真实状况，提到近况时以此为准。）";
    const std::vector<Row> rows = {
        {{29, {}, 0, {}, {}, {}}, afternoon, ""},
        {{29, 5, 0, {}, {}, {}}, afternoon, "刚吃过东西，肚子还饱着"},
        {{54.9, 5, 0, {}, {}, {}}, afternoon, ""},
        {{55, {}, 0, {}, {}, {}}, afternoon, "肚子开始有点饿了"},
        {{70, {}, 0, {}, {}, {}}, afternoon, "肚子咕咕叫了，饿得有点分心"},
        {{85, {}, 1.5, {}, {}, {}},
         afternoon,
         "昨晚熬了夜，今天整个人有点发沉；饿得前胸贴后背，胃里都有点烧得慌"},
        {{40, {}, 4.5, {}, {}, {}}, afternoon, "连着熬了好几晚，今天眼皮一直在打架"},
        {{40, {}, 4.5, {}, {}, {}},
         utc(2026, 3, 10, 10, 59),
         "昨晚熬了夜，早上赖了一会儿床才起，整个人还有点发沉"},
        {{40, {}, 1, {}, {}, {}}, utc(2026, 3, 10, 11), "昨晚熬了夜，今天整个人有点发沉"},
    };
    for (const Row& row : rows) {
        store_state(row.state);
        const std::string expected =
            std::string(row.block).empty() ? "" : "\n\n【身体此刻】" + std::string(row.block) + tail;
        EXPECT_EQ(body_state_block(store(), "p", row.at), expected) << row.block;
    }
}

TEST_F(BodyTest, AtHomePhrase) {
    EXPECT_EQ(sleep_state_phrase(std::string("在画稿"), 3, Mood::Idle), "在画稿");
    EXPECT_EQ(sleep_state_phrase(std::nullopt, 7, Mood::Idle), "刚起床，还在揉眼睛、犯迷糊");
    EXPECT_EQ(sleep_state_phrase(std::nullopt, 8, Mood::Sleepy), "在家待着");
    EXPECT_EQ(sleep_state_phrase(std::nullopt, 22, Mood::Idle), "在家待着");
    EXPECT_EQ(sleep_state_phrase(std::nullopt, 23, Mood::Sleepy), "已经窝着睡着了，呼吸很轻");
    EXPECT_EQ(sleep_state_phrase(std::nullopt, 5, Mood::Happy), "在打瞌睡，半梦半醒");
}

}  // namespace
}  // namespace orvane::character
