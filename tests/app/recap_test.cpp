#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/child_process.h"
#include "app/recap.h"
#include "character/persona_catalogue.h"
#include "expression/expression_fixture.h"
#include "platform/posix/file_key_store.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage/store_trips.h"
#include "util/clock.h"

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
    ASSERT_TRUE(store.trips().add_trip(world.persona.id, "杭州", "", now - 86400, now + 86400, "active"));
    world.h.fake.require_documented_requests();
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
    ASSERT_TRUE(store.meta().set_meta("last_seen", std::to_string(now - 7200)));
    EXPECT_FALSE(recap_due(store, now));
    ASSERT_TRUE(store.meta().set_meta("last_seen", std::to_string(now - 7201)));
    EXPECT_EQ(recap_due(store, now), 7201);
}

// The real program, started on the third day of her trip: a stop while her
// recap's messages are still going out ends the program at once.
TEST(RecapProgram, AStopDuringTheTripRecapsMessagesEndsTheProgram) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const fs::path binary = test::orvane_binary();
    if (binary.empty()) {
        GTEST_SKIP() << "this build has no orvane program";
    }
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
    }
    test::TempDir home;
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    fs::create_directories(home.path() / "work");
    const fs::path data = home.path() / ".local/share/com.orvane.app";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    const std::string persona(character::builtin_persona_entries().front().id);
    const std::int64_t now = util::now_secs();
    {
        platform::FileKeyStore keys(home.path() / ".config/com.orvane.app/keystore");
        auto store = storage::Store::open(storage::Store::db_path_in(data), keys);
        ASSERT_TRUE(store) << store.error().display();
        ASSERT_TRUE((*store)->trips().add_trip(persona, "杭州", "", now - 3 * 86400, now + 86400, "active"));
        ASSERT_TRUE((*store)->meta().set_meta("last_seen", std::to_string(now - 3 * 86400)));
    }
    test::FakeGateway gateway;
    gateway.on("/v1/misc", "recap",
               FakeReply::json({{"text",
                                 "到杭州啦\n西湖好大\n吃了片儿川\n还去了灵隐寺\n人好多\n"
                                 "给你带了藕粉\n明天去千岛湖\n想你们了"}}));
    test::Child program(binary,
                        test::program_environment(home.path(), {"GATEWAY_BASE_URL=" + gateway.base_url()}),
                        home.path() / "program.out", home.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[expr] 主动微信拆分为 ", 60s)) << program.output();

    program.signal(SIGTERM);
    auto status = program.wait_for(5s);
    ASSERT_TRUE(status) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
}

}  // namespace
}  // namespace orvane::app
