#include <gtest/gtest.h>

#include "storage/records/trips.h"
#include "storage/store.h"
#include "storage/store_trips.h"
#include "storage_test_util.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using testing::count_of;
using testing::run_sql;

constexpr std::int64_t kTen = 1'780'000'000;  // "10:00"
constexpr std::int64_t kHour = 3600;

std::optional<std::int64_t> active_id(Store& store, std::string_view persona, std::int64_t t) {
    auto trip = store.trips().active_trip_at(persona, t);
    EXPECT_TRUE(trip) << trip.error().message;
    if (!trip || !*trip) {
        return std::nullopt;
    }
    return (*trip)->id;
}

TEST(StoreTrips, ActiveSpanIsHalfOpenAndTheLatestStartWins) {
    test::TempStore temp;
    Store& store = temp.store();
    auto trip = store.trips().add_trip("p", "海边", "", kTen, kTen + 2 * kHour, "active");
    ASSERT_TRUE(trip) << trip.error().message;

    EXPECT_EQ(active_id(store, "p", kTen - 1), std::nullopt);
    EXPECT_EQ(active_id(store, "p", kTen), *trip);
    EXPECT_EQ(active_id(store, "p", kTen + 2 * kHour - 1), *trip);
    EXPECT_EQ(active_id(store, "p", kTen + 2 * kHour), std::nullopt);
    EXPECT_EQ(active_id(store, "other", kTen), std::nullopt);

    auto later = store.trips().add_trip("p", "便利店", "买水", kTen + kHour, kTen + 3 * kHour, "active");
    ASSERT_TRUE(store.trips().add_trip("p", "山里", "", kTen, kTen + 5 * kHour, "pending"));
    ASSERT_TRUE(store.trips().add_trip("p", "山里", "", kTen, kTen + 5 * kHour, "done"));
    EXPECT_EQ(active_id(store, "p", kTen + kHour), *later);
    EXPECT_EQ(active_id(store, "p", kTen + 2 * kHour + 1), *later);
    EXPECT_EQ(active_id(store, "p", kTen + 3 * kHour), std::nullopt);
}

TEST(StoreTrips, StoresWhatItIsGivenAndTheEarliestPendingIsNext) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kTen - 100);
    auto late = store.trips().add_trip("p", "北京", "出差", kTen + 9 * kHour, kTen + 20 * kHour, "pending");
    auto early = store.trips().add_trip("p", "超市", "", kTen + 2 * kHour, kTen + 3 * kHour, "pending");
    ASSERT_TRUE(late && early);
    ASSERT_TRUE(store.trips().add_trip("p", "楼下", "", kTen, kTen + kHour, "whatever"));

    auto next = store.trips().next_pending_trip("p");
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->id, *early);
    EXPECT_EQ((*next)->destination, "超市");
    EXPECT_EQ((*next)->note, "");
    EXPECT_EQ((*next)->status, "pending");
    EXPECT_EQ((*next)->post_trip_recovery_days, -1);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM trips WHERE status = 'whatever'"), 1);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM trips WHERE note = '' AND created_at = 1779999900"), 2);
    EXPECT_EQ(*store.trips().next_pending_trip("other"), std::nullopt);

    // Whatever the status, the end and the note move.
    ASSERT_TRUE(store.with_connection(
        [](sql::Connection& c) { return sql::execute(c, "UPDATE trips SET status = 'done'"); }));
    ASSERT_TRUE(store.trips().update_trip_end(*late, kTen + 30 * kHour, "晚点回"));
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM trips WHERE end_at = 1780108000 AND note = '晚点回'"), 1);
}

TEST(StoreTrips, RowReaderGivesDefaultsForWhatItCannotRead) {
    test::TempStore temp;
    temp.store().with_connection([](sql::Connection& c) {
        auto stmt = sql::Statement::prepare(c, "SELECT 'x', 7, NULL, NULL, 'late', 2.5, NULL, 3");
        ASSERT_TRUE(stmt && *stmt->step());
        Trip trip = trip_from_row(*stmt);
        EXPECT_EQ(trip.id, 0);
        EXPECT_EQ(trip.persona_id, "");
        EXPECT_EQ(trip.destination, "");
        EXPECT_EQ(trip.note, "");
        EXPECT_EQ(trip.start_at, 0);
        EXPECT_EQ(trip.end_at, 0);
        EXPECT_EQ(trip.status, "active");
        EXPECT_EQ(trip.post_trip_recovery_days, 3);

        auto wide = sql::Statement::prepare(c, "SELECT 1, 'p', 'd', 'n', 1, 2, 'done', 4294967296");
        ASSERT_TRUE(wide && *wide->step());
        EXPECT_EQ(trip_from_row(*wide).post_trip_recovery_days, -1);
    });
}

TEST(StoreActivityRuns, MinutesPerClassRoundHalvesUpAndSkipEmptyAndEarlierRuns) {
    test::TempStore temp;
    Store& store = temp.store();
    store.with_connection([](sql::Connection& c) {
        run_sql(c,
                "INSERT INTO ta_activity_runs (persona_id, class, started_at, ended_at) VALUES "
                "('p', 'study', 1000, 1090),"          // 90 s: 1.5 minutes round to 2
                "('p', 'office', 1000, 1029),"         // 29 s
                "('p', 'office', 2000, 2060),"         // + 60 s = 89 s: 1 minute
                "('p', 'comm', 1000, 1000),"           // empty run
                "('p', 'comm', 999, 5000),"            // started before since
                "('p', 'entertainment', 3000, 2000),"  // ends before it starts
                "('p', 'unknown', 1000, 1029),"        // 29 s: 0 minutes, still listed
                "('q', 'study', 1000, 9000)");
    });
    auto minutes = store.trips().activity_minutes_by_class("p", 1000);
    ASSERT_TRUE(minutes) << minutes.error().message;
    ASSERT_EQ(minutes->size(), 3u);
    EXPECT_EQ((*minutes)[0].activity_class, "study");
    EXPECT_EQ((*minutes)[0].minutes, 2);
    EXPECT_EQ((*minutes)[1].activity_class, "office");
    EXPECT_EQ((*minutes)[1].minutes, 1);
    EXPECT_EQ((*minutes)[2].activity_class, "unknown");
    EXPECT_EQ((*minutes)[2].minutes, 0);
    EXPECT_TRUE(store.trips().activity_minutes_by_class("p", 5000)->empty());
}

}  // namespace
}  // namespace orvane::storage
