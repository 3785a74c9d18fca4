// Block state and relationship metrics read from and written to a real
// encrypted database.
#include <gtest/gtest.h>

#include "character/block_state.h"
#include "character/relationship.h"
#include "storage/sql.h"
#include "storage/store_meta.h"
#include "support/temp_store.h"

namespace orvane::character {
namespace {

void break_meta_table(storage::Store& store) {
    auto dropped = store.with_connection([](storage::sql::Connection& connection) {
        return storage::sql::execute(connection, "DROP TABLE meta");
    });
    ASSERT_TRUE(dropped.has_value());
}

TEST(StoredBlockState, ReadsWritesAndFallsBackToNotBlocked) {
    test::TempStore temp;
    storage::Store& store = temp.store();
    EXPECT_FALSE(is_blocked(store, "dazi_anran"));
    EXPECT_EQ(load_block_state(store, "dazi_anran"), BlockState{});

    const BlockState blocked{true, "你太过分了", 1700000000};
    ASSERT_TRUE(store.meta().set_meta("block_dazi_anran", block_state_json(blocked)).has_value());
    EXPECT_TRUE(is_blocked(store, "dazi_anran"));
    EXPECT_EQ(load_block_state(store, "dazi_anran"), blocked);
    EXPECT_FALSE(is_blocked(store, "dazi_yining"));  // per persona

    ASSERT_TRUE(store.meta().set_meta("block_dazi_anran", R"({"blocked":true,"reason":"…"})").has_value());
    EXPECT_FALSE(is_blocked(store, "dazi_anran"));
    EXPECT_EQ(store.meta().get_meta("block_dazi_anran"),
              R"({"blocked":true,"reason":"…"})");  // reading writes nothing

    ASSERT_TRUE(store.meta().set_meta("block_dazi_anran", block_state_json(blocked)).has_value());
    save_block_state(store, "dazi_anran");
    EXPECT_EQ(store.meta().get_meta("block_dazi_anran"), R"({"blocked":false,"reason":"","blocked_at":0})");
    EXPECT_FALSE(is_blocked(store, "dazi_anran"));

    break_meta_table(store);
    EXPECT_FALSE(is_blocked(store, "dazi_anran"));
    save_block_state(store, "dazi_anran");  // the failed write is dropped
}

TEST(StoredRelationshipState, AbsentUnreadableOrFailedReadsAreNone) {
    test::TempStore temp;
    storage::Store& store = temp.store();
    EXPECT_FALSE(load_relationship_state(store, "dazi_anran").has_value());
    EXPECT_TRUE(relationship_is_warm(load_relationship_state(store, "dazi_anran")));

    const std::string record =
        R"({"long_term":{"familiarity":1,"emotional_trust":1,"shared_history":1,"openness":1,
        "playfulness":1,"investment_balance":0},"current_climate":{"warmth_now":0.2,"tension_now":0,"flow_now":0,
        "recent_openness":0,"energy_today":0},"velocity":{"familiarity_change_7d":0,"trust_change_7d":0,
        "daily_rate":0,"is_cooling":true,"is_rapid_warming":false},"mutuality":{"character_initiative":1,
        "user_initiative":2,"direction":"balanced","is_balanced":true},"confidence":0.5,"reasons":[],"updated_at":1})";
    ASSERT_TRUE(store.meta().set_meta("rel_state_dazi_anran", record).has_value());
    const auto state = load_relationship_state(store, "dazi_anran");
    ASSERT_TRUE(state.has_value());
    EXPECT_FLOAT_EQ(state->current_climate.warmth_now, 0.2f);
    EXPECT_FALSE(relationship_is_warm(state));

    ASSERT_TRUE(store.meta().set_meta("rel_state_dazi_anran", "{\"long_term\":{}}").has_value());
    EXPECT_FALSE(load_relationship_state(store, "dazi_anran").has_value());

    ASSERT_TRUE(store.meta().set_meta("rel_state_dazi_anran", record).has_value());
    break_meta_table(store);
    EXPECT_FALSE(load_relationship_state(store, "dazi_anran").has_value());
}

}  // namespace
}  // namespace orvane::character
