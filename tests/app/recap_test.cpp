#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/recap.h"
#include "expression/expression_fixture.h"

namespace orvane::app {
namespace {

using nlohmann::json;
using test::FakeReply;

TEST(RecapTextTest, GapAndTrip) {
    EXPECT_EQ(recap_gap_text(7201), "2 个小时");
    EXPECT_EQ(recap_gap_text(90000), "1 天");
    EXPECT_EQ(recap_gap_text(59), "1 分钟");
    storage::Trip trip;
    trip.destination = "苏州";
    trip.start_at = 0;
    trip.end_at = 32400;
    EXPECT_EQ(recap_trip_text(trip), "（这段时间你去苏州办点事。）");
    trip.note = std::string(30, 'n');
    EXPECT_EQ(recap_trip_text(trip), "（这段时间你" + std::string(16, 'n') + "…。）");
    trip.end_at = 43200;
    EXPECT_EQ(recap_trip_text(trip), "（这段时间你在苏州旅游。）");
    EXPECT_EQ(recap_trip_text(std::nullopt), "");
}

TEST(RecapTest, ThreeDaysClosedDuringATripReachTheChatOnce) {
    test::ExpressionWorld world;
    storage::Store& store = world.h.store();
    const std::int64_t now = util::now_secs();
    ASSERT_TRUE(store.add_trip(world.persona.id, "杭州", "", now - 86400, now + 86400, "active"));
    world.h.fake.on("/v1/misc", "recap", FakeReply::json({{"text", " \"想你们了！回来给你带了礼物\" "}}));
    std::vector<std::string> posted;
    daily_recap(world.services(), world.persona, 3 * 86400 + 5, now,
                [&](std::string_view, std::string_view text) {
                    posted.emplace_back(text);
                    return true;
                });
    auto requests = world.h.fake.requests_to("/v1/misc");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].json["gap_desc"], "3 天");
    EXPECT_EQ(requests[0].json["trip_info"], "（这段时间你在杭州旅游。）");
    EXPECT_EQ(requests[0].json["persona_id"], world.persona.id);
    auto messages = world.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].payload["text"], "想你们了！");
    EXPECT_EQ(posted, std::vector<std::string>{"想你们了！回来给你带了礼物"});
    EXPECT_TRUE(world.h.pages.events_named("companion-say").size() == 2u);  // no bubble besides
}

TEST(RecapTest, AtHomeASpeechBubbleAndABlankAnswerSaysNothing) {
    test::ExpressionWorld world;
    world.h.fake.once("/v1/misc", "recap", FakeReply::json({{"text", "\"  \""}}));
    int published = 0;
    auto publish = [&](std::string_view, std::string_view) { return ++published > 0; };
    daily_recap(world.services(), world.persona, 7201, util::now_secs(), publish);
    EXPECT_TRUE(world.h.pages.events().empty());
    EXPECT_EQ(published, 0);

    world.h.fake.once("/v1/misc", "recap", FakeReply::json({{"text", "睡得好吗"}}));
    daily_recap(world.services(), world.persona, 7201, util::now_secs(), publish);
    auto says = world.h.pages.events_named("companion-say");
    ASSERT_EQ(says.size(), 1u);
    EXPECT_EQ(says[0].payload["kind"], "say");
    EXPECT_EQ(published, 1);
}

TEST(RecapTest, DueOnlyAfterTwoHoursClosed) {
    test::ExpressionWorld world;
    storage::Store& store = world.h.store();
    const std::int64_t now = util::now_secs();
    EXPECT_FALSE(recap_due(store, now));
    ASSERT_TRUE(store.set_meta("last_seen", std::to_string(now - 7200)));
    EXPECT_FALSE(recap_due(store, now));
    ASSERT_TRUE(store.set_meta("last_seen", std::to_string(now - 7201)));
    EXPECT_EQ(recap_due(store, now), 7201);
}

}  // namespace
}  // namespace orvane::app
