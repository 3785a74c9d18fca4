#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "character/block_state.h"
#include "commands/command_fixture.h"
#include "commands/command_support.h"
#include "moments/moment_records.h"
#include "moments/scheduler.h"
#include "storage/records/day_plans.h"
#include "storage/records/messages.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "support/fake_gateway.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::commands {
namespace {

using nlohmann::json;
using test::FakeReply;

constexpr util::CalendarDate kDay{2030, 3, 17};

class GreetingCommands : public ::testing::Test {
protected:
    static std::int64_t at(int hour, int minute) { return *util::unique_local_time(kDay, hour, minute, 0); }
    std::vector<storage::StoredMessage> chat() {
        return *f.store().messages().session_messages(
            *f.store().messages().current_session_id(f.persona_id()));
    }

    test::ScopedTz tz{"CST-8"};
    util::ScopedNow now{at(10, 0)};
    test::CommandFixture f;
    test::FakeGateway& fake = f.gateway();
};

TEST_F(GreetingCommands, AGreetingIsStoredAndTakesTheDaysSlot) {
    fake.require_documented_requests();
    fake.on("/v1/misc", "greeting", FakeReply::json({{"text", "  早呀，今天也要加油  "}}));
    EXPECT_EQ(f.ok("get_greeting"), json("早呀，今天也要加油"));
    const auto sent = fake.requests_to("/v1/misc");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["scene"], "proactive");
    EXPECT_EQ(sent[0].json["visual"], "在家待着");
    EXPECT_EQ(sent[0].json["hour"], 10);
    EXPECT_EQ(f.store().meta().get_meta(util::greeting_done_key(f.persona_id())), "1");
    ASSERT_EQ(chat().size(), 1u);
    EXPECT_EQ(chat()[0].role, "assistant");
    // Each call asks again.
    f.ok("get_greeting");
    EXPECT_EQ(fake.requests_to("/v1/misc").size(), 2u);
}

TEST_F(GreetingCommands, ABlankModelTextStoresNothingAndTakesNoSlot) {
    fake.on("/v1/misc", "greeting", FakeReply::json({{"text", "   "}}));
    EXPECT_EQ(f.fails("get_greeting"), "她想了想又不知道说啥了，再打开一次试试？");
    EXPECT_FALSE(f.store().meta().get_meta(util::greeting_done_key(f.persona_id())));
    EXPECT_TRUE(chat().empty());
    EXPECT_EQ(f.fails("get_greeting", {{"personaId", "nobody"}}), "没有人设 nobody 的内置角色");
}

TEST_F(GreetingCommands, WhileBlockedTheGreetingNeedsNoGateway) {
    ASSERT_TRUE(f.store().meta().set_meta(character::block_meta_key(f.persona_id()),
                                          character::block_state_json({true, "你太过分了", at(9, 0)})));
    EXPECT_EQ(f.ok("get_greeting"), json("我已经把你拉黑了：你太过分了。想联系我，就往我桌上塞张纸条吧。"));
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(f.store().meta().get_meta(util::greeting_done_key(f.persona_id())), "1");
}

TEST_F(GreetingCommands, ATripOfHalfADayIsATravelAndAShorterOneAnErrand) {
    ASSERT_TRUE(
        f.store().trips().add_trip(f.persona_id(), "杭州", "", at(9, 0), at(9, 0) + 43'199, "active"));
    EXPECT_TRUE(
        greeting_visual(f.store(), f.persona_id(), at(10, 0)).starts_with("出门去杭州办事了（不在桌面），"));
    test::CommandFixture other;
    ASSERT_TRUE(other.store().trips().add_trip(other.persona_id(), "杭州", "", at(9, 0), at(9, 0) + 43'200,
                                               "active"));
    EXPECT_TRUE(greeting_visual(other.store(), other.persona_id(), at(10, 0))
                    .starts_with("正在杭州旅游（不在桌面），"));
    test::CommandFixture home;
    ASSERT_TRUE(home.store().plans().upsert_schedule_day(f.persona_id(), "2030-03-17",
                                                         {storage::new_planned_intent(8, "画稿")}));
    EXPECT_TRUE(
        greeting_visual(home.store(), home.persona_id(), at(10, 0)).starts_with("正在「画稿」（在家）。"));
}

TEST_F(GreetingCommands, TheFirstMeetingIntroducesHerPlansTheNextHourAndStartsTheHistory) {
    now.set(at(23, 40));
    EXPECT_EQ(f.ok("onboarding_first_meet_complete", json::object(), "main"), json(nullptr));
    const auto said = chat();
    ASSERT_EQ(said.size(), 3u);
    EXPECT_TRUE(said[0].content.starts_with("诶，你来啦。我先自我介绍："));
    EXPECT_EQ(said[2].content, "你叫什么呀？");
    const auto plan = f.store().plans().get_schedule_day(f.persona_id(), "2030-03-17");
    ASSERT_TRUE(plan && plan->size() == 1u);
    EXPECT_EQ((*plan)[0].start_hour, 0u);
    EXPECT_EQ((*plan)[0].text, "画画");
    const auto marker =
        moments::parse_initial_history_state(*f.store().meta().get_meta(moments::kInitialHistoryKey));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->anchor, at(23, 40));
    EXPECT_EQ(test::pending_jobs(f.store()).size(), 1u);
    // The introductions go out one by one from timers, the first at once.
    auto says = [&] { return f.shell.events().size(); };
    for (int i = 0; i < 200 && says() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto events = f.shell.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "companion-say");
    EXPECT_EQ(events[2].payload["text"], "你叫什么呀？");
    EXPECT_EQ(events[1].payload["msg_id"], said[1].id);

    // Once she has spoken, the command changes nothing.
    EXPECT_EQ(f.ok("onboarding_first_meet_complete", json::object(), "main"), json(nullptr));
    EXPECT_EQ(chat().size(), 3u);
}

TEST_F(GreetingCommands, AnotherPersonasChatMeansTheIntroductionWithoutTheHistory) {
    test::add_message(f.store(), std::string(character::builtin_persona_entries()[2].id), "user", "在吗",
                      at(9, 0));
    f.ok("onboarding_first_meet_complete", json::object(), "main");
    EXPECT_EQ(chat().size(), 3u);
    EXPECT_FALSE(f.store().meta().get_meta(moments::kInitialHistoryKey));
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());
}

}  // namespace
}  // namespace orvane::commands
