#include <gtest/gtest.h>

#include <vector>

#include "life/schedule.h"
#include "storage/store.h"
#include "storage/store_plans.h"
#include "support/temp_store.h"

namespace orvane::life {
namespace {

using storage::Intent;

Intent sleep_item(std::uint32_t hour) {
    Intent intent = storage::new_planned_intent(hour, "睡觉");
    intent.sleep = true;
    return intent;
}

class AsleepByPlan : public ::testing::Test {
protected:
    test::TempStore temp_;
    storage::Store& store() { return temp_.store(); }
    void plan(std::string_view day, std::vector<Intent> items) {
        ASSERT_TRUE(store().plans().upsert_schedule_day("p", day, items));
    }
};

TEST_F(AsleepByPlan, LastNightsSleepRunsOnUntilTheWakeHour) {
    plan("2026-03-04", {storage::new_planned_intent(9, "画画"), sleep_item(23)});
    EXPECT_TRUE(asleep_by_plan(store(), "p", "2026-03-05", 5, 7));
    EXPECT_FALSE(asleep_by_plan(store(), "p", "2026-03-05", 7, 7));
    // Across a month and a year boundary.
    plan("2026-02-28", {sleep_item(23)});
    EXPECT_TRUE(asleep_by_plan(store(), "p", "2026-03-01", 2, 7));
    plan("2025-12-31", {sleep_item(0)});
    EXPECT_TRUE(asleep_by_plan(store(), "p", "2026-01-01", 2, 7));
    // Last night planned no sleep, or there is no plan of it.
    plan("2026-03-09", {storage::new_planned_intent(22, "熬夜")});
    EXPECT_FALSE(asleep_by_plan(store(), "p", "2026-03-10", 5, 7));
    EXPECT_FALSE(asleep_by_plan(store(), "p", "2026-03-20", 5, 7));
}

TEST_F(AsleepByPlan, TodaysItemInForceDecides) {
    plan("2026-03-04", {sleep_item(23)});
    // An early riser's plan: up at 5 although the wake hour is 7.
    plan("2026-03-05", {storage::new_planned_intent(5, "晨跑"), sleep_item(13)});
    EXPECT_FALSE(asleep_by_plan(store(), "p", "2026-03-05", 6, 7));
    EXPECT_TRUE(asleep_by_plan(store(), "p", "2026-03-05", 14, 7));
    // Before today's first item, last night decides.
    EXPECT_TRUE(asleep_by_plan(store(), "p", "2026-03-05", 4, 7));
}

TEST_F(AsleepByPlan, ADayThatIsNotADateIsAwake) {
    plan("2026-03-04", {sleep_item(23)});
    for (const char* day : {"2026-3-5", "20260305", "2026-03-32", "", "2026-03-05x"}) {
        EXPECT_FALSE(asleep_by_plan(store(), "p", day, 5, 7)) << day;
    }
}

}  // namespace
}  // namespace orvane::life
