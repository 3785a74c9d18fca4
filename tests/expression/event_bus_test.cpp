#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expression/event_bus.h"
#include "support/captured_log.h"

namespace orvane::expression {
namespace {

using namespace std::chrono_literals;
using Kind = ExpressionEventKind;

ExpressionEvent meal(std::string activity) {
    return {events::MealTime{std::move(activity)}};
}
ExpressionEvent app(std::string name) {
    return {events::FrontmostApp{std::move(name)}};
}
ExpressionEvent urge(double strength) {
    return {events::DriveUrge{"social", strength}};
}
ExpressionEvent work(WorkProgressKind kind) {
    return {events::WorkProgress{"线稿", kind}};
}

std::vector<Kind> kinds(const EventBus& bus) {
    std::vector<Kind> out;
    for (const auto& queued : bus.queued()) {
        out.push_back(queued.event.kind());
    }
    return out;
}

class EventBusTest : public ::testing::Test {
protected:
    MonotonicClock::time_point t0 = MonotonicClock::now();
    EventBus bus{2h};
};

TEST_F(EventBusTest, KeepsTheNewest64InOrder) {
    for (int i = 0; i < 70; ++i) {
        bus.publish(meal(std::to_string(i)), t0 + std::chrono::seconds(i));
    }
    auto queued = bus.queued();
    ASSERT_EQ(queued.size(), kEventBusCapacity);
    EXPECT_EQ(std::get<events::MealTime>(queued.front().event.payload).activity, "6");
    EXPECT_EQ(std::get<events::MealTime>(queued.back().event.payload).activity, "69");
}

TEST_F(EventBusTest, StandingSituationsCoalesce) {
    bus.publish(app("终端"), t0);
    bus.publish(meal("午饭"), t0);
    bus.publish(app("浏览器"), t0);
    ASSERT_EQ(kinds(bus), (std::vector<Kind>{Kind::MealTime, Kind::FrontmostApp}));
    EXPECT_EQ(std::get<events::FrontmostApp>(bus.queued().back().event.payload).app, "浏览器");

    bus.publish({events::EnterFullscreen{"播放器"}}, t0);
    bus.publish({events::ExitFullscreen{}}, t0);
    EXPECT_EQ(kinds(bus), (std::vector<Kind>{Kind::MealTime, Kind::FrontmostApp, Kind::ExitFullscreen}));
    bus.publish({events::EnterFullscreen{"播放器"}}, t0);
    EXPECT_EQ(kinds(bus), (std::vector<Kind>{Kind::MealTime, Kind::FrontmostApp, Kind::ExitFullscreen,
                                             Kind::EnterFullscreen}));

    bus.publish({events::AmbientTick{}}, t0);
    bus.publish(meal("晚饭"), t0);
    bus.publish({events::AmbientTick{}}, t0);
    auto now_queued = kinds(bus);
    EXPECT_EQ(now_queued.back(), Kind::AmbientTick);
    EXPECT_EQ(std::count(now_queued.begin(), now_queued.end(), Kind::AmbientTick), 1);
    // A broken streak is sticky but never coalesced.
    bus.publish({events::GoalStreakBroken{"跑步", 3}}, t0);
    bus.publish({events::GoalStreakBroken{"早睡", 5}}, t0);
    auto all = kinds(bus);
    EXPECT_EQ(std::count(all.begin(), all.end(), Kind::GoalStreakBroken), 2);
}

TEST_F(EventBusTest, DrainDropsWhatIsTooOldAndGivesAges) {
    EventBus short_bus{10min};
    short_bus.publish(meal("早饭"), t0);
    short_bus.publish(meal("午饭"), t0 + 5min);
    auto drained = short_bus.drain(t0 + 11min);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].age_secs, 360u);
    EXPECT_TRUE(short_bus.queued().empty());
}

TEST(Salience, ScoresAndThreshold) {
    EXPECT_DOUBLE_EQ(salience_score(urge(2.0)), 0.95);
    EXPECT_DOUBLE_EQ(salience_score(urge(-1.0)), 0.0);
    EXPECT_DOUBLE_EQ(salience_score(urge(std::numeric_limits<double>::quiet_NaN())), 0.95);
    EXPECT_DOUBLE_EQ(salience_score(work(WorkProgressKind::Fumble)), 0.7);
    EXPECT_DOUBLE_EQ(salience_score({events::Startup{}}), 0.85);
    EXPECT_TRUE(passes_salience(urge(0.16)));

    test::CapturedLog log;
    EXPECT_FALSE(passes_salience(urge(0.1)));
    EXPECT_FALSE(passes_salience({events::ExitFullscreen{}}));
    EXPECT_TRUE(!log.lines_with("[salience] drive_urge score 0.10 过低 → 跳过审议").empty());
    EXPECT_TRUE(!log.lines_with("[salience] exit_fullscreen score 0.10 过低 → 跳过审议").empty());
}

TEST(DescribeEvents, TextsLabelsAndTheSetbackRule) {
    std::atomic<bool> setback{false};
    std::vector<AgedEvent> drained = {
        {work(WorkProgressKind::Done), 30},
        {{events::MoneyMoment{"稿费到账"}}, 40},
        {{events::EnterFullscreen{"播放器"}}, 1},
        {work(WorkProgressKind::Blocker), 50},
        {{events::NightState{90, true, true}}, 60},
        {{events::ConcernSilence{"头疼", "health", "", 45, true}}, 70},
        {urge(0.5), 80},
    };
    auto items = describe_events(drained, setback);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0], (MaterialItem{"自己的事做完了：线稿", "work_progress", 30}));
    EXPECT_EQ(items[1].text, "你账上有件事：稿费到账——这种时刻想跟 TA 说一声、甚至小小炫耀一下，都很自然");
    EXPECT_EQ(items[2].text, "自己的事卡住了：线稿");
    EXPECT_EQ(items[3].text.rfind("现在是深夜，TA 还在忙正事（已经约 90 分钟了）。你今晚是值守的人：", 0),
              0u);
    EXPECT_EQ(items[4].text, "TA 之前说身体/安全相关的事（头疼），到现在已经 45 分钟没动静");
    EXPECT_EQ(items[5].text,
              "内心涌起一股冲动（social，强度 0.50）：很想找 TA 说说话。要不要把它说出来、怎么说，由你决定");
    EXPECT_EQ(items[5].label, "drive_urge");

    setback = true;
    items = describe_events(drained, setback);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].text, "自己的事卡住了：线稿");

    EXPECT_EQ(describe_events({{{events::NightState{10, false, true}}, 1}}, setback)[0].text,
              late_night_care_hint());
    EXPECT_EQ(late_night_care_hint().rfind(
                  "夜很深了，TA 还没睡（在玩/刷视频）。今晚你最多说**一句**轻关心：「还没睡呀」这个量级", 0),
              0u);
}

}  // namespace
}  // namespace orvane::expression
