#include <gtest/gtest.h>

#include "storage/records/events.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage_test_util.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using namespace testing;

TEST(StoreEvents, RecentEventsNewestFirstPerPersona) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(1'780'000'000);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(*store.events().add_event("p1", "meal", fmt::format("吃了第{}顿", i), std::nullopt, 0));
        ASSERT_TRUE(store.events().add_event("p2", "trip", "x", 7, 1));
    }
    auto three = store.events().recent_events("p1", 3);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3U);
    EXPECT_EQ((*three)[0].id, ids[4]);
    EXPECT_EQ((*three)[2].id, ids[2]);
    for (const auto& event : *three) {
        EXPECT_EQ(event.persona_id, "p1");
    }
    EXPECT_TRUE(store.events().recent_events("p1", 0)->empty());
    EXPECT_EQ(store.events().recent_events("p1", SIZE_MAX)->size(), 5U);
}

TEST(StoreEvents, FieldsRoundTrip) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(1'780'000'123);
    ASSERT_TRUE(store.events().add_event("p1", "mood_shift", "有点低落", std::nullopt, -5));
    ASSERT_TRUE(store.events().add_event("p1", "economy_in", "工资到账了", 42, 32767));
    auto events = *store.events().recent_events("p1", 10);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].ref_id, std::nullopt);
    EXPECT_EQ(events[1].delta_mood, -5);
    EXPECT_EQ(events[1].content, "有点低落");
    EXPECT_EQ(events[1].meta_json, "");
    EXPECT_EQ(events[1].created_at, 1'780'000'123);
    EXPECT_EQ(events[0].ref_id, 42);
    EXPECT_EQ(events[0].delta_mood, 32767);
}

TEST(StoreEvents, MoodOutsideSixteenBitsFailsTheList) {
    test::TempStore temp;
    Store& store = temp.store();
    store.with_connection([](sql::Connection& c) {
        run_sql(c,
                "INSERT INTO events (persona_id, kind, delta_mood, created_at) VALUES ('p1', 'x', 40000, 1)");
    });
    EXPECT_FALSE(store.events().recent_events("p1", 5));
}

TEST(StoreEvents, BaselineRowReader) {
    test::TempStore temp;
    auto rows = temp.store().with_connection([](sql::Connection& c) {
        run_sql(c,
                "INSERT INTO expression_baseline (persona_id, ts, channel, intent, replied_at) VALUES "
                "('p1', 10, 'wechat', 'care', NULL), ('p1', 20, 'say', 'tease', 25)");
        return sql::query_rows(c,
                               "SELECT ts, channel, intent, replied_at FROM expression_baseline ORDER BY ts",
                               baseline_from_row);
    });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ((*rows)[0].replied_at, std::nullopt);
    EXPECT_EQ((*rows)[0].intent, "care");
    EXPECT_EQ((*rows)[1].ts, 20);
    EXPECT_EQ((*rows)[1].channel, "say");
    EXPECT_EQ((*rows)[1].replied_at, 25);
}

}  // namespace
}  // namespace orvane::storage
