#include "character/npc_invite.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "character/economy.h"
#include "round_fixture.h"
#include "storage/records/day_plans.h"
#include "storage/records/events.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "storage/store_plans.h"
#include "util/clock.h"
#include "util/random.h"

namespace orvane::character::testing {
namespace {

TEST(NpcInviteText, ReadsTheEarliestTagAndItsReply) {
    struct Case {
        std::string answer;
        RsvpOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"【Accept】好呀", {RsvpKind::Accept, "好呀", ""}},
        {"[accept]", {RsvpKind::Accept, "行呀，到时候见。", ""}},
        {"[decline]算了 [accept]", {RsvpKind::Decline, "算了 [accept]", ""}},
        {"嗯 ［DECLINE］ “下次吧”", {RsvpKind::Decline, "下次吧", ""}},
        {"[reschedule：下周六]那天我有空", {RsvpKind::Reschedule, "那天我有空", "下周六"}},
        {"[reschedule]", {RsvpKind::Reschedule, "要不咱们换个时间？我看看哪天空。", ""}},
        {"[Reschedule 周日也行", {RsvpKind::Reschedule, "周日也行", ""}},
        {"[postpone]", {RsvpKind::Postpone, "先让我想想，晚点回你。", ""}},
        {"[postpone: 明天告诉你]", {RsvpKind::Postpone, "明天告诉你", ""}},
        {"[postpone:我看看]回头说", {RsvpKind::Postpone, "回头说", ""}},
        // No tag: nobody said yes.
        {"", {RsvpKind::Postpone, "嗯……让我想想啊。", ""}},
        {"好啊好啊", {RsvpKind::Postpone, "好啊好啊", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_rsvp(c.answer), c.outcome) << c.answer;
    }
}

TEST(NpcInviteText, PlansEachTimePhraseOnItsNextDay) {
    const std::int64_t tuesday = utc(2026, 3, 10, 14);
    const std::int64_t saturday = utc(2026, 3, 14, 9);
    struct Case {
        std::string_view phrase;
        std::int64_t from;
        std::string day;
        std::uint32_t hour;
    };
    const std::vector<Case> cases = {
        {"工作日晚上", tuesday, "2026-03-11", 19}, {"周五晚上", tuesday, "2026-03-13", 19},
        {"周六下午", tuesday, "2026-03-14", 14},   {"周六晚上", tuesday, "2026-03-14", 19},
        {"周日下午", tuesday, "2026-03-15", 14},   {"周六下午", saturday, "2026-03-21", 14},
        {"周日下午", saturday, "2026-03-15", 14},  {"工作日晚上", saturday, "2026-03-15", 19},
    };
    test::ScopedTz tz("UTC");
    for (const auto& c : cases) {
        auto slot = invite_slot(c.phrase, c.from);
        ASSERT_TRUE(slot) << c.phrase;
        EXPECT_EQ(slot->day, c.day) << c.phrase;
        EXPECT_EQ(slot->hour, c.hour) << c.phrase;
    }
    EXPECT_FALSE(invite_slot("下周末", tuesday));
}

TEST(NpcInviteText, ChoosesTheTopicFromHobbies) {
    const std::vector<std::pair<std::vector<std::string>, InviteTopic>> cases = {
        {{"画画"}, InviteTopic::Art},
        {{"打篮球"}, InviteTopic::Sports},
        {{"吃火锅"}, InviteTopic::Food},
        {{"看书"}, InviteTopic::Default},
        {{}, InviteTopic::Default},
        {{"跑步", "画画"}, InviteTopic::Art},  // the first matching topic, not the first hobby
    };
    for (const auto& [hobbies, topic] : cases) {
        EXPECT_EQ(invite_topic(hobbies), topic);
    }
    for (auto topic : {InviteTopic::Art, InviteTopic::Sports, InviteTopic::Food, InviteTopic::Default}) {
        for (const auto& option : invite_options(topic)) {
            const std::string sentence(option.sentence);
            EXPECT_NE(sentence.find("{p}"), std::string::npos) << option.activity;
            EXPECT_NE(sentence.find("{s}"), std::string::npos) << option.activity;
            EXPECT_FALSE(option.places.empty()) << option.activity;
        }
    }
}

TEST(NpcInviteText, UsesTheDefaultFriendsRotatedPerPersonaWhenNoneAreNamed) {
    Persona persona;
    persona.id = "p1";
    persona.friends = {{" 小王 "}, {"小王"}, {"  "}, {"阿花"}};
    EXPECT_EQ(npc_friend_names(persona), (std::vector<std::string>{"小王", "阿花"}));

    persona.friends = {{" "}, {""}};
    const auto first = npc_friend_names(persona);
    ASSERT_EQ(first.size(), 6u);
    bool rotated_elsewhere = false;
    for (const std::string id : {"a", "b", "c", "d", "e", "f", "g"}) {
        persona.id = id;
        auto other = npc_friend_names(persona);
        auto at = std::find(other.begin(), other.end(), first[0]);
        ASSERT_NE(at, other.end());
        std::rotate(other.begin(), at, other.end());
        EXPECT_EQ(other, first) << "the same ring of friends for " << id;
        rotated_elsewhere = rotated_elsewhere || npc_friend_names(persona)[0] != first[0];
    }
    EXPECT_TRUE(rotated_elsewhere);
}

class NpcInviteTest : public RoundTest {
protected:
    NpcInviteTest() : persona(persona_named("p1", true)) {
        persona.friends = {{"小王"}};
        persona.hobbies = {"画画"};
    }
    void run_round() { run_npc_invite_round(services(), persona, store(), *companions); }
    std::vector<storage::EventRecord> npc_events() {
        std::vector<storage::EventRecord> out;
        for (auto& event : events(persona.id)) {
            if (event.kind == "npc_event") {
                out.push_back(event);
            }
        }
        std::reverse(out.begin(), out.end());  // oldest first
        return out;
    }
    std::vector<platform::RecordedEvent> mutters() const { return pages.events_named("companion-mutter"); }

    // friend, option 0 (看新开的插画展), "周六下午", the second place, the first opener, cost 75 yuan
    static std::vector<double> saturday_afternoon() { return {0.0, 0.0, 0.4, 0.9, 0.0, 0.5}; }

    Persona persona;
};

TEST_F(NpcInviteTest, AnAcceptedInvitationIsPlannedPaidAndLogged) {
    ensure_account(store(), persona.id, *persona.economic_profile);
    util::ScopedRandom random(draws(saturday_afternoon()));
    answer("[accept]好呀，周六见");
    const std::int64_t invited_at = util::now_secs();
    run_round();

    const auto requests = misc_requests();
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json& body = requests[0].json;
    EXPECT_EQ(body["kind"], "mutter_decision");
    EXPECT_EQ(body["variant"], "rsvp");
    EXPECT_EQ(body["persona_id"], "p1");
    EXPECT_EQ(body["scene"], "proactive");
    EXPECT_EQ(body["context"], "人设全文\n\n此刻情境");
    EXPECT_EQ(body["inviter"], "小王");
    EXPECT_EQ(body["hint"], "");
    EXPECT_EQ(body["time_anchor"], "【时间】现在");
    const std::string invite = body["invite_text"];
    EXPECT_TRUE(invite.starts_with("诶对了，周六下午要不要一起去江边的艺术区")) << invite;
    EXPECT_TRUE(invite.ends_with("？")) << invite;
    EXPECT_EQ(scenes(), std::vector<ContextScene>{ContextScene::Proactive});

    auto plan = store().plans().get_schedule_day(persona.id, "2026-03-14");
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0].text, "和小王去看新开的插画展");
    EXPECT_EQ((*plan)[0].start_hour, 14u);
    EXPECT_TRUE((*plan)[0].out);
    EXPECT_EQ((*plan)[0].place, "江边的艺术区");
    EXPECT_EQ((*plan)[0].status, "planned");

    EXPECT_EQ(store().money().get_balance(persona.id), 860'000 - 7500);
    auto ledger = store().money().recent_ledger(persona.id, 1);
    ASSERT_TRUE(ledger && ledger->size() == 1);
    EXPECT_EQ((*ledger)[0].category, "npc_social");
    EXPECT_EQ((*ledger)[0].note, "和小王的约");

    const auto logged = npc_events();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].content, "小王来约：周六下午看新开的插画展（在江边的艺术区）");
    EXPECT_EQ(logged[1].content, "答应了：好呀，周六见");
    EXPECT_EQ(logged[1].ref_id, logged[0].id);
    EXPECT_EQ(store().meta().get_meta(npc_last_invite_key(persona.id, "小王")), std::to_string(invited_at));

    const auto said = mutters();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].payload.dump(), R"({"persona_id":"p1","text":"答应了：好呀，周六见","kind":"npc"})");
    EXPECT_EQ(log.lines_with("[npc] 日程块已排：2026-03-14 14点（text len=11，place len=6）").size(), 1u);
    EXPECT_EQ(log.lines_with("[npc] 应约扣款 7500 分").size(), 1u);
}

TEST_F(NpcInviteTest, ShortOfMoneySheSaysSoAndNothingIsPlannedOrSpent) {
    persona.economic_profile->start_balance = 50;  // below the 75 yuan drawn
    ensure_account(store(), persona.id, *persona.economic_profile);
    util::ScopedRandom random(draws(saturday_afternoon()));
    answer("[accept]好呀");
    run_round();
    EXPECT_FALSE(store().plans().get_schedule_day(persona.id, "2026-03-14"));
    EXPECT_EQ(store().money().get_balance(persona.id), 5000);
    const auto logged = npc_events();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].content, "本想答应，还是说了实话：这个周手头实在紧，改下周再说（好呀）");
    EXPECT_TRUE(mutters().empty());
    EXPECT_TRUE(store().meta().get_meta(npc_last_invite_key(persona.id, "小王")));
}

TEST_F(NpcInviteTest, WithoutAnEconomicProfileSheAcceptsFreely) {
    persona.economic_profile.reset();
    util::ScopedRandom random(draws(saturday_afternoon()));
    answer("【ACCEPT】");
    run_round();
    EXPECT_TRUE(store().plans().get_schedule_day(persona.id, "2026-03-14"));
    EXPECT_FALSE(store().money().get_balance(persona.id));
    EXPECT_EQ(npc_events().at(1).content, "答应了：行呀，到时候见。");
    EXPECT_EQ(mutters().size(), 1u);
}

TEST_F(NpcInviteTest, AnOutingAlreadyInThePlanIsNotPlannedTwice) {
    ensure_account(store(), persona.id, *persona.economic_profile);
    auto item = storage::new_planned_intent(14, "和小王去看新开的插画展");
    ASSERT_TRUE(store().plans().upsert_schedule_day(persona.id, "2026-03-14", {item}).has_value());
    util::ScopedRandom random(draws(saturday_afternoon()));
    answer("[accept]好");
    run_round();
    EXPECT_EQ(store().plans().get_schedule_day(persona.id, "2026-03-14")->size(), 1u);
    EXPECT_TRUE(mutters().empty());
    EXPECT_EQ(npc_events().at(1).content, "答应了：好");
}

TEST_F(NpcInviteTest, AnswersOtherThanYesPlanAndSpendNothing) {
    // With money to spend, so that "spends nothing" is the code's choice.
    ensure_account(store(), persona.id, *persona.economic_profile);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[decline]这周有点累", "婉拒了：这周有点累"},
        {"[reschedule：下周六]那天我有空", "另约了时间（下周六）：那天我有空"},
        {"[postpone]", "说晚点答复：先让我想想，晚点回你。"},
        {"好啊好啊", "说晚点答复：好啊好啊"},
    };
    for (const auto& [reply, summary] : cases) {
        ASSERT_TRUE(store().meta().delete_meta(npc_last_invite_key(persona.id, "小王")).has_value());
        util::ScopedRandom random(draws(saturday_afternoon()));
        fake.once("/v1/misc", test::FakeReply::json({{"text", reply}}));
        run_round();
        EXPECT_EQ(npc_events().back().content, summary) << reply;
    }
    EXPECT_FALSE(store().plans().get_schedule_day(persona.id, "2026-03-14"));
    EXPECT_EQ(store().money().get_balance(persona.id), 860'000);
    auto ledger = store().money().recent_ledger(persona.id, 10);
    ASSERT_TRUE(ledger);
    ASSERT_EQ(ledger->size(), 1u);  // the opening row alone
    EXPECT_EQ((*ledger)[0].category, "opening");
    EXPECT_TRUE(mutters().empty());
}

TEST_F(NpcInviteTest, FriendsInvitedWithinAWeekRestAndAFailedCallLeavesNoTrace) {
    const std::int64_t now = util::now_secs();
    persona.friends = {{"小王"}, {"阿花"}, {"老李"}};
    ASSERT_TRUE(store()
                    .meta()
                    .set_meta(npc_last_invite_key(persona.id, "小王"), std::to_string(now - 604'799))
                    .has_value());
    ASSERT_TRUE(store()
                    .meta()
                    .set_meta(npc_last_invite_key(persona.id, "阿花"), std::to_string(now - 604'800))
                    .has_value());
    ASSERT_TRUE(store().meta().set_meta(npc_last_invite_key(persona.id, "老李"), "昨天").has_value());
    std::vector<std::string> eligible;
    std::size_t cursor = 0;
    while (auto name = next_npc_off_cooldown(store(), persona.id, now, npc_friend_names(persona), cursor)) {
        eligible.push_back(*name);
    }
    EXPECT_EQ(eligible, (std::vector<std::string>{"阿花", "老李"}));

    fake.on("/v1/misc", test::FakeReply::json({{"error", "down"}}, 502));
    run_round();
    EXPECT_EQ(misc_requests().size(), 1u);
    EXPECT_EQ(log.lines_with("[npc] RSVP 回合 LLM 调用失败（本轮邀请作废，不留痕不降频）").size(), 1u);
    EXPECT_TRUE(npc_events().empty());
    EXPECT_EQ(store().meta().get_meta(npc_last_invite_key(persona.id, "老李")), "昨天");

    persona.friends = {{"小王"}};
    run_round();
    EXPECT_EQ(misc_requests().size(), 1u) << "every friend still rests: no invitation";
}

TEST_F(NpcInviteTest, RollsOnceADayAndStartsARoundAQuarterOfTheTime) {
    runtime.stop();  // a started round stays queued
    {
        util::ScopedRandom random(draws({0.3}));
        EXPECT_FALSE(roll_npc_invite(services(), shared_store(), companions, persona, "2026-03-10"));
    }
    EXPECT_EQ(store().meta().get_meta(npc_invite_roll_key("2026-03-10", persona.id)), "1");
    {
        util::ScopedRandom random(draws({0.1}));
        EXPECT_FALSE(roll_npc_invite(services(), shared_store(), companions, persona, "2026-03-10"));
        EXPECT_TRUE(roll_npc_invite(services(), shared_store(), companions, persona, "2026-03-11"));
        EXPECT_FALSE(roll_npc_invite(services(), shared_store(), companions, persona, "2026-03-11"));
    }
}

}  // namespace
}  // namespace orvane::character::testing
