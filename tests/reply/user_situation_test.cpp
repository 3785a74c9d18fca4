#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "character/persona_catalogue.h"
#include "reply/user_situation.h"
#include "storage/store_user_events.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

using storage::AnchorPhase;

class UserSituationTest : public ::testing::Test {
protected:
    UserSituationTest() : tz_("Asia/Shanghai") { persona_.id = "p"; }
    ~UserSituationTest() override { set_frontmost_source({}); }

    storage::Store& store() { return temp_.store(); }
    void anchor(std::string_view kind, std::int64_t at, std::int64_t now) {
        ASSERT_TRUE(store().user_events().upsert_scenario_anchor("p", kind, "考试", at, "stated", "TA 说的",
                                                                 "", now));
    }
    void setback_until(std::int64_t until) {
        auto written = store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::execute(c,
                                         "INSERT INTO setback_state (persona_id, summary, started_at, until, "
                                         "created_at) VALUES ('p', '面试没过', 0, ?1, 0)",
                                         until);
        });
        ASSERT_TRUE(written);
    }
    UserSituation at(std::int64_t now) { return user_situation_lines(store(), persona_, now); }

    test::ScopedTz tz_;
    test::TempStore temp_;
    character::Persona persona_;
};

TEST_F(UserSituationTest, AHolidayThatIsARestDayWinsOverAMilestoneToday) {
    const std::int64_t national_day = test::utc(2026, 10, 1, 2);  // a Thursday
    anchor("exam_other", national_day + 3600, national_day);
    const UserSituation situation = at(national_day);
    EXPECT_EQ(situation.line_kind, SituationKind::Holiday);
    EXPECT_EQ(situation.line, "国庆");
    EXPECT_EQ(situation.anchor_phase, AnchorPhase::Today);
    EXPECT_EQ(plan_context_text(true, 23, situation),
              "\n【今天你在家】\n今天是节日——所以今天你全天在家，不排任何外出项，活动偏向安静的、TA "
              "身边随时能搭话的事（画画/赶稿/看书/自己的活这类）。"
              "\n今天是国庆：一顿节日仪式饭单独成项（约 1 "
              "小时，好好给自己做饭、好好吃），其余安排照常过自己的日子。"
              "\n今天 TA 有大节点，别约朋友来家里——安静在家就好。");
}

TEST_F(UserSituationTest, AFestivalOnAMakeUpWorkdayIsIgnored) {
    const std::int64_t valentines = test::utc(2026, 2, 14, 2);  // Saturday, a workday in 2026
    anchor("exam_other", valentines + 5 * 86'400, valentines);
    const UserSituation situation = at(valentines);
    EXPECT_EQ(situation.line_kind, SituationKind::User);
    EXPECT_EQ(situation.line, "TA 的大节点就在这一周");
}

TEST_F(UserSituationTest, MilestonePhrasesThenSetbackThenNothing) {
    const std::int64_t now = test::utc(2026, 3, 5, 2);  // a Thursday
    struct Case {
        std::int64_t days;
        SituationKind kind;
        std::string line;
    };
    const std::vector<Case> cases = {
        {20, SituationKind::User, "TA 的大节点在冲刺期（≤30 天）"},
        {3, SituationKind::User, "TA 的大节点就在这一周"},
        {0, SituationKind::User, "今天是 TA 的大节点日"},
        {-2, SituationKind::User, "TA 的节点刚过，在等结果"},
        {90, SituationKind::None, ""},
        {40, SituationKind::None, ""},
        {-10, SituationKind::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        test::TempStore fresh;
        storage::Store& db = fresh.store();
        ASSERT_TRUE(db.user_events().upsert_scenario_anchor("p", "exam_other", "考试", now + c.days * 86'400,
                                                            "stated", "说的", "", now));
        const UserSituation situation = user_situation_lines(db, persona_, now);
        EXPECT_EQ(situation.line_kind, c.kind);
        EXPECT_EQ(situation.line, c.line);
    }

    EXPECT_EQ(at(now), UserSituation{});
    setback_until(now + 86'400);
    EXPECT_EQ(at(now).line, "TA 最近受了挫");
    EXPECT_EQ(at(now).anchor_phase, std::nullopt);
    EXPECT_EQ(at(now + 86'400).line_kind, SituationKind::None);  // over at its until
    anchor("exam_other", now - 10 * 86'400, now);
    EXPECT_EQ(at(now).line, "TA 最近受了挫");
    EXPECT_EQ(at(now).anchor_phase, AnchorPhase::LongPast);
}

TEST_F(UserSituationTest, BusyLateWhileTheUserWorksAtTheComputer) {
    const std::int64_t midnight = test::utc(2026, 3, 4, 16);  // 00:00 local, 5 March
    auto local = [&](int hour, int minute) { return midnight + hour * 3600 + minute * 60; };
    FrontmostReading reading{0, 40};
    set_frontmost_source([&reading](std::int64_t) { return std::optional(reading); });

    struct Case {
        std::optional<character::SleepWindow> window;
        int hour;
        int minute;
        bool busy;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 23, 30, true}, {std::nullopt, 21, 0, false}, {std::nullopt, 4, 59, true},
        {std::nullopt, 5, 0, false},  {{{1, 9}}, 0, 30, false},     {{{1, 9}}, 1, 30, true},
        {{{1, 9}}, 5, 30, false},     {{{22, 6}}, 22, 0, true},     {{{4, 9}}, 4, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute);
        persona_.sleep_window = c.window;
        EXPECT_EQ(at(local(c.hour, c.minute)).busy,
                  c.busy ? std::optional<std::string>(kBusyTonight) : std::nullopt);
    }

    persona_.sleep_window.reset();
    reading = {1, 5};  // study
    EXPECT_TRUE(at(local(23, 30)).busy);
    reading = {3, 40};  // entertainment
    EXPECT_FALSE(at(local(23, 30)).busy);
    reading = {0, 0};
    EXPECT_FALSE(at(local(23, 30)).busy);
    set_frontmost_source([](std::int64_t) { return std::optional<FrontmostReading>(); });
    EXPECT_FALSE(at(local(23, 30)).busy);
    set_frontmost_source({});
    EXPECT_FALSE(at(local(23, 30)).busy);
}

TEST(PlanContextText, EachHintInItsOrder) {
    EXPECT_EQ(plan_context_text(false, 23, UserSituation{}), "");

    UserSituation situation;
    situation.line_kind = SituationKind::User;
    situation.line = "TA 最近受了挫";
    situation.busy = "  TA 现在还在电脑前忙正事 ";
    situation.anchor_phase = AnchorPhase::ThisWeek;
    situation.time_label = "下午";
    const std::string expected_tail =
        " 点，TA 还没结束你也先睡，睡前一句留灯（「我先眯了，灯给你留着」这个意思的话）。"
        "\n\n现在是下午，今天已经过去的时段照常安排（TA 开机前你的一天也在过），从当下时段往后是 TA "
        "会看到的部分。";
    EXPECT_EQ(plan_context_text(true, 23, situation),
              "\n【今天你在家】\nTA 最近受了挫——所以今天你全天在家，不排任何外出项，活动偏向安静的、TA "
              "身边随时能搭话的事（画画/赶稿/看书/自己的活这类）。"
              "\n【今晚的夜】\nTA 现在还在电脑前忙正事——今晚 TA "
              "要熬夜干正事，你排自己的稿子/安静的活陪熬（同一张桌各自燃烧，别去打扰 "
              "TA 的节奏）；你的睡点最多顺延到 1" +
                  expected_tail);
    EXPECT_NE(plan_context_text(true, 20, situation).find("顺延到 22 点"), std::string::npos);
    EXPECT_NE(plan_context_text(false, 20, situation).find("顺延到 1 点"), std::string::npos);

    situation.busy = " ";
    situation.line_kind = SituationKind::None;
    situation.time_label.reset();
    EXPECT_EQ(plan_context_text(true, 23, situation), "");
}

TEST(IdleClipKeys, PoolThenOwnClipsThenDefaults) {
    const character::Persona standard = character::default_persona();
    const auto keys = idle_clip_keys(standard);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), "desk_work");
    EXPECT_EQ(keys.back(), "bed_sleep");

    character::Persona own;
    own.id = "dazi_anran";
    own.clips = {{"walk", "散步", ""}, {"read", "看书", "sofa"}};
    EXPECT_EQ(idle_clip_keys(own), (std::vector<std::string>{"walk", "read"}));
    own.clips.clear();
    EXPECT_EQ(idle_clip_keys(own),
              (std::vector<std::string>{"idle_draw", "idle_drink", "idle_phone", "idle_daze"}));
}

}  // namespace
}  // namespace orvane::reply
