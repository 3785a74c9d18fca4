#include "life/trips.h"

#include <gtest/gtest.h>

#include "character/mind/drive.h"
#include "storage/raw_connection.h"
#include "storage/records/day_plans.h"
#include "storage/records/trips.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "support/captured_log.h"
#include "support/recording_notifier.h"
#include "support/recording_outlet.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::life {
namespace {

using test::FakeReply;
using test::utc;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86'400;

class Trips : public ::testing::Test {
protected:
    storage::Store& store() { return h.store(); }
    const std::string& persona() const { return h.persona.id; }
    TripServices services() {
        TripServices made{h.pages, nullptr, runtime, h.temp.shared(), recorded.outlet, {}, std::nullopt};
        made.publish_moment = [this](const TripMoment& moment) -> util::Result<void, std::string> {
            moments.push_back(moment.content + "|" + moment.source_intent);
            return {};
        };
        return made;
    }
    character::RoundServices rounds() {
        return character::RoundServices{h.gateway, h.pages, runtime, [](const character::ContextRequest&) {
                                            return character::ContextTexts{"人设", "此刻", "【时间】现在"};
                                        }};
    }
    std::int64_t trip(std::int64_t start, std::int64_t end, std::string_view status,
                      std::string_view note = "", std::string_view destination = "大理") {
        auto id = store().trips().add_trip(persona(), destination, note, start, end, status);
        EXPECT_TRUE(id);
        return id ? *id : 0;
    }
    storage::Trip row(std::int64_t id) {
        auto found = store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::query_optional(
                c,
                fmt::format("SELECT {}, post_trip_recovery_days FROM trips WHERE id = ?1",
                            storage::kTripColumns),
                [](const storage::sql::Statement& r) -> storage::DbResult<storage::Trip> {
                    return storage::trip_from_row(r);
                },
                id);
        });
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : storage::Trip{};
    }
    std::vector<std::string> trip_events() {
        std::vector<std::string> texts;
        auto events = store().events().recent_events(persona(), 100);
        for (auto it = events->rbegin(); it != events->rend(); ++it) {
            if (it->kind == "trip") {
                texts.push_back(it->content);
            }
        }
        return texts;
    }
    void advance(std::int64_t at) {
        now.set(at);
        advance_trips(services(), h.persona, at);
        runtime.run_on([] {});
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{utc(2026, 3, 10, 12)};
    test::ToolHarness h;
    test::RecordingOutlet recorded;
    std::vector<std::string> moments;
    util::AsyncRuntime runtime{1};
};

TEST_F(Trips, ATripWhoseStartAndEndArePastDepartsAndReturnsInOnePass) {
    const std::int64_t at = utc(2026, 3, 10, 12);
    const std::int64_t id = trip(at - 8 * kDay, at - 5 * kDay - 12 * kHour, "pending");
    advance(at);
    EXPECT_EQ(row(id).status, "done");
    EXPECT_EQ(trip_events(), (std::vector<std::string>{"出发去大理了", "从大理旅行回来了"}));
    EXPECT_EQ(recorded.lines(), (std::vector<std::string>{"trip_departed|大理"}));
    EXPECT_EQ(moments, (std::vector<std::string>{"我从大理回来啦～|回家了"}));
    EXPECT_EQ(row(id).post_trip_recovery_days, 5);
    EXPECT_EQ(test::pending_jobs(store()).size(), 1u);  // the departure's feed post
}

TEST_F(Trips, AnErrandReturnsAsABubbleAndFinishesItsPlanItem) {
    const std::int64_t at = utc(2026, 3, 10, 16);
    storage::Intent outing = storage::new_planned_intent(14, "去超市买菜");
    outing.out = true;
    outing.status = std::string(storage::kStatusOuting);
    ASSERT_TRUE(store().plans().upsert_schedule_day(persona(), "2026-03-10", {outing}));
    trip(at - 2 * kHour, at - 60, "active", "去超市买菜", "超市");
    trip(at - 3 * kHour, at - 30, "active", "  ", "邮局");
    advance(at);
    auto says = h.pages.events_named("companion-say");
    ASSERT_EQ(says.size(), 2u);
    EXPECT_EQ(says[0].payload["text"], "我回来啦～刚才去超市买菜。");
    EXPECT_EQ(says[0].payload["kind"], "say");
    EXPECT_EQ(says[1].payload["text"], "我回来啦～刚才去邮局了一趟。");
    EXPECT_EQ(store().plans().get_schedule_day(persona(), "2026-03-10")->front().status, "done");
    EXPECT_TRUE(moments.empty());
    EXPECT_EQ(trip_events(), (std::vector<std::string>{"从超市办完事回来了", "从邮局办完事回来了"}));
}

TEST_F(Trips, TheAnswerGivesADestinationAndUpToThreeDays) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::int64_t>> trip;
    };
    const std::vector<Case> cases = {
        {"好呀 {\"go\": true, \"destination\": \"  青岛 \", \"days\": 7} 就这样",
         std::pair<std::string, std::int64_t>{"青岛", 3}},
        {"{\"go\": true, \"destination\": \"青岛\", \"days\": 0}",
         std::pair<std::string, std::int64_t>{"青岛", 1}},
        {"{\"go\": true, \"destination\": \"青岛\", \"days\": \"2\"}",
         std::pair<std::string, std::int64_t>{"青岛", 1}},
        {"{\"go\": true, \"destination\": \"青岛\", \"days\": -2}",
         std::pair<std::string, std::int64_t>{"青岛", 1}},
        {"{\"go\": \"true\", \"destination\": \"青岛\"}", std::nullopt},
        {"{\"go\": false, \"destination\": \"青岛\"}", std::nullopt},
        {"{\"go\": true, \"destination\": \"  \"}", std::nullopt},
        {"} {\"go\": true", std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = read_trip_answer(c.text);
        ASSERT_EQ(read.has_value(), c.trip.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(read->destination, c.trip->first) << c.text;
            EXPECT_EQ(read->days, c.trip->second) << c.text;
        }
    }
}

class TripProposal : public Trips {
protected:
    // The check at `at`; whether the pass goes on.
    bool check(std::int64_t at, TripMoodInputs mood, double draw = 0.0) {
        now.set(at);
        util::ScopedRandom fixed{[draw] { return draw; }};
        const bool goes_on = check_trip_proposal(services(), rounds(), companions, h.persona,
                                                 util::local_date_string(at), false, check_day, mood, at);
        runtime.run_on([] {});
        return goes_on;
    }
    std::size_t asked() { return h.fake.requests_to("/v1/misc").size(); }

    std::shared_ptr<character::CompanionStates> companions = std::make_shared<character::CompanionStates>();
    std::string check_day;
};

TEST_F(TripProposal, TheDaysPropensityDecidesWhetherSheAsks) {
    h.fake.on("/v1/misc", "trip", FakeReply::json({{"text", "{\"go\": false}"}}));
    struct Case {
        std::int64_t at;
        TripMoodInputs mood;
        std::size_t asked;
    };
    // 2026-03-10 is a Tuesday, 2026-03-14 a Saturday.
    const std::vector<Case> cases = {
        {utc(2026, 3, 10, 12), {0.6F, character::Mood::Happy, 3 * 3600}, 0},  // p = 0.05
        {utc(2026, 3, 14, 12), {0.6F, character::Mood::Bored, 7 * 3600}, 1},  // p = 0.7
        {utc(2026, 3, 21, 12), {0.6F, character::Mood::Bored, 600}, 0},       // p = 0.1
    };
    std::size_t total = 0;
    for (const Case& c : cases) {
        EXPECT_TRUE(check(c.at, c.mood, 0.69));
        total += c.asked;
        EXPECT_EQ(asked(), total) << util::local_date_string(c.at);
        EXPECT_EQ(store().meta().get_meta("trip_check_day"), util::local_date_string(c.at));
    }
    // Once a day, whatever the draw.
    EXPECT_TRUE(check(utc(2026, 3, 21, 18), {0.6F, character::Mood::Bored, 7 * 3600}, 0.0));
    EXPECT_EQ(asked(), total);
}

TEST_F(TripProposal, RichnessAtTwoTenthsWithoutAnEarlierTripEndsThePass) {
    EXPECT_FALSE(check(utc(2026, 3, 14, 12), {0.2F, character::Mood::Bored, 7 * 3600}));
    EXPECT_FALSE(check(utc(2026, 3, 15, 12), {0.1F, character::Mood::Bored, 7 * 3600}));
    EXPECT_EQ(asked(), 0u);
}

TEST_F(TripProposal, AProposedTripDepartsIsSaidAndAfterItsReturnALaterDayMayProposeAgain) {
    h.fake.on("/v1/misc", "trip",
              FakeReply::json({{"text", "想了想 {\"go\": true, \"destination\": \" 青岛 \", \"days\": 2}"}}));
    const std::int64_t saturday = utc(2026, 3, 14, 9);
    const TripMoodInputs bored{0.6F, character::Mood::Bored, 7 * 3600};
    ASSERT_TRUE(check(saturday, bored));
    auto pending = store().trips().next_pending_trip(persona());
    ASSERT_TRUE(pending && *pending);
    const storage::Trip proposed = **pending;
    EXPECT_EQ(proposed.destination, "青岛");
    EXPECT_EQ(proposed.start_at, saturday + 3 * kHour);
    EXPECT_EQ(proposed.end_at, saturday + 3 * kHour + 2 * kDay);
    EXPECT_EQ(proposed.note, "我打算去青岛玩2天～你觉得呢？");
    auto said = test::assistant_messages(store(), persona());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].content, proposed.note);
    auto says = h.pages.events_named("companion-say");
    ASSERT_EQ(says.size(), 1u);
    EXPECT_EQ(says[0].payload["msg_id"], said[0].id);
    EXPECT_EQ(moments, (std::vector<std::string>{"我打算去青岛玩2天～你觉得呢？|打算去青岛旅游"}));
    auto sent = h.fake.requests_to("/v1/misc");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["scene"], "decision");
    EXPECT_DOUBLE_EQ(sent[0].json["life_richness"].get<double>(), 0.6F);

    // It departs at its start and returns while the program runs.
    advance(proposed.start_at);
    EXPECT_EQ(recorded.lines(), (std::vector<std::string>{"trip_departed|青岛"}));
    advance(proposed.end_at + 60);
    EXPECT_EQ(row(proposed.id).status, "done");
    EXPECT_EQ(row(proposed.id).post_trip_recovery_days, 0);

    // Three days after the return she rests still; the next Saturday she may go again.
    EXPECT_FALSE(check(proposed.end_at + 3 * kDay, bored));
    EXPECT_EQ(asked(), 1u);
    EXPECT_TRUE(check(utc(2026, 3, 21, 9), bored));
    EXPECT_EQ(asked(), 2u);
}

}  // namespace
}  // namespace orvane::life
