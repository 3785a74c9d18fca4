#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_plans.h"
#include "storage_test_util.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using testing::count_of;

class StorePlans : public ::testing::Test {
protected:
    test::TempStore temp_;
    Store& store() { return temp_.store(); }

    // Stores plan_json as given and reads the day back.
    std::optional<std::vector<Intent>> read_raw(std::string_view plan_json) {
        auto written = store().with_connection([&](sql::Connection& c) {
            return sql::execute(
                c,
                "INSERT OR REPLACE INTO schedule_days (persona_id, day, plan_json, created_at) "
                "VALUES ('raw', '2026-03-05', ?1, 1)",
                plan_json);
        });
        EXPECT_TRUE(written) << written.error().message;
        return store().plans().get_schedule_day("raw", "2026-03-05");
    }
    std::string stored_json(std::string_view persona, std::string_view day) {
        return store().with_connection([&](sql::Connection& c) {
            return sql::query_optional(
                       c, "SELECT plan_json FROM schedule_days WHERE persona_id = ?1 AND day = ?2",
                       [](const sql::Statement& row) { return row.get_text(0); }, persona, day)
                ->value_or("<none>");
        });
    }
};

TEST_F(StorePlans, WritesCompactJsonWithEveryKeyInOrderAndReadsItBack) {
    const std::vector<Intent> plan = {
        {7, "起床 \"伸懒腰\"\\", "planned", "wake", false, "", false},
        {23, "睡觉\n", "done", "", false, "卧室", true},
        {4294967295u, "去咖啡馆", "skipped", "walk", true, "街角☕", false},
    };
    ASSERT_TRUE(store().plans().upsert_schedule_day("p", "2026-03-05", plan));
    EXPECT_EQ(
        stored_json("p", "2026-03-05"),
        "[{\"start_hour\":7,\"text\":\"起床 \\\"伸懒腰\\\"\\\\\",\"status\":\"planned\",\"clip\":\"wake\","
        "\"out\":false,\"place\":\"\",\"sleep\":false},"
        "{\"start_hour\":23,\"text\":\"睡觉\\n\",\"status\":\"done\",\"clip\":\"\",\"out\":false,"
        "\"place\":\"卧室\",\"sleep\":true},"
        "{\"start_hour\":4294967295,\"text\":\"去咖啡馆\",\"status\":\"skipped\",\"clip\":\"walk\","
        "\"out\":true,\"place\":\"街角☕\",\"sleep\":false}]");
    EXPECT_EQ(store().plans().get_schedule_day("p", "2026-03-05"), plan);

    ASSERT_TRUE(store().plans().upsert_schedule_day("p", "2026-03-06", {}));
    EXPECT_EQ(stored_json("p", "2026-03-06"), "[]");
    EXPECT_EQ(store().plans().get_schedule_day("p", "2026-03-06"), std::vector<Intent>{});
    EXPECT_EQ(store().plans().get_schedule_day("p", "2026-03-07"), std::nullopt);
}

TEST_F(StorePlans, MissingOptionalKeysReadAsDefaultsAndAreWrittenOnTheNextStore) {
    auto plan = read_raw(" [ {\"text\": \"看书\", \"start_hour\": 9, \"mood\": \"好\"} ] \n");
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0], (Intent{9, "看书", "planned", "", false, "", false}));

    ASSERT_TRUE(store().plans().upsert_schedule_day("raw", "2026-03-05", *plan));
    EXPECT_EQ(stored_json("raw", "2026-03-05"),
              "[{\"start_hour\":9,\"text\":\"看书\",\"status\":\"planned\",\"clip\":\"\",\"out\":false,"
              "\"place\":\"\",\"sleep\":false}]");
}

TEST_F(StorePlans, AnyBadItemMakesTheWholeDayUnreadable) {
    const std::string good = "{\"start_hour\":8,\"text\":\"早饭\"}";
    for (const std::string& bad : std::vector<std::string>{
             "[" + good + ",{\"start_hour\":9}]",
             "[{\"text\":\"无时\"}]",
             "[{\"start_hour\":-1,\"text\":\"a\"}]",
             "[{\"start_hour\":7.5,\"text\":\"a\"}]",
             "[{\"start_hour\":7.0,\"text\":\"a\"}]",
             "[{\"start_hour\":null,\"text\":\"a\"}]",
             "[{\"start_hour\":\"7\",\"text\":\"a\"}]",
             "[{\"start_hour\":4294967296,\"text\":\"a\"}]",
             "[{\"start_hour\":7,\"text\":null}]",
             "[{\"start_hour\":7,\"text\":\"a\",\"status\":null}]",
             "[{\"start_hour\":7,\"text\":\"a\",\"out\":1}]",
             "[{\"start_hour\":7,\"text\":\"a\",\"sleep\":\"false\"}]",
             "[{\"start_hour\":7,\"text\":\"a\",\"place\":[]}]",
             "[{\"start_hour\":7,\"start_hour\":8,\"text\":\"a\"}]",
             "[{\"start_hour\":7,\"text\":\"a\",\"clip\":\"x\",\"clip\":\"x\"}]",
             "[" + good + "] x",
             "[" + good + "][]",
             "{\"start_hour\":8,\"text\":\"早饭\"}",
             "[7]",
             "\xEF\xBB\xBF[" + good + "]",
             "",
         }) {
        EXPECT_EQ(read_raw(bad), std::nullopt) << bad;
    }
}

TEST_F(StorePlans, UnknownKeysMayRepeatAndNestedObjectsAreNotItems) {
    auto plan = read_raw(
        "[{\"start_hour\":8,\"text\":\"早饭\",\"x\":1,\"x\":2,\"extra\":{\"text\":1,\"text\":2}},"
        "{\"start_hour\":0,\"text\":\"\",\"out\":true}]");
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 2u);
    // Read back in start-hour order.
    EXPECT_EQ((*plan)[0], (Intent{0, "", "planned", "", true, "", false}));
}

TEST_F(StorePlans, StoringAgainKeepsTheRowAndItsCreationTime) {
    util::ScopedNow now(1000);
    ASSERT_TRUE(store().plans().upsert_schedule_day("p", "2026-03-05", {{8, "早饭"}}));
    ASSERT_TRUE(store().plans().upsert_schedule_day("q", "2026-03-05", {{9, "午饭"}}));
    now.set(2000);
    ASSERT_TRUE(store().plans().upsert_schedule_day("p", "2026-03-05", {{10, "散步"}}));

    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM schedule_days"), 2);
    EXPECT_EQ(count_of(store(), "SELECT created_at FROM schedule_days WHERE persona_id = 'p'"), 1000);
    EXPECT_EQ(count_of(store(), "SELECT id FROM schedule_days WHERE persona_id = 'p'"), 1);
    EXPECT_EQ(store().plans().get_schedule_day("p", "2026-03-05")->front().text, "散步");
    EXPECT_EQ(store().plans().get_schedule_day("q", "2026-03-05")->front().text, "午饭");

    ASSERT_TRUE(store().plans().delete_schedule_day("p", "2026-03-05"));
    ASSERT_TRUE(store().plans().delete_schedule_day("p", "2026-03-05"));
    EXPECT_EQ(store().plans().get_schedule_day("p", "2026-03-05"), std::nullopt);
    EXPECT_TRUE(store().plans().get_schedule_day("q", "2026-03-05"));
}

TEST_F(StorePlans, TextThatIsNotUtf8StoresAnEmptyPlan) {
    ASSERT_TRUE(store().plans().upsert_schedule_day("p", "2026-03-05", {{8, "早饭"}, {9, "bad \xFF byte"}}));
    EXPECT_EQ(stored_json("p", "2026-03-05"), "[]");
    EXPECT_EQ(store().plans().get_schedule_day("p", "2026-03-05"), std::vector<Intent>{});
}

}  // namespace
}  // namespace orvane::storage
