#include "character/block_state.h"

#include <gtest/gtest.h>

namespace orvane::character {
namespace {

TEST(BlockState, AbsentOrUnreadableRecordMeansNotBlocked) {
    struct Row {
        const char* name;
        std::optional<std::string> stored;
        BlockState expected;
    };
    const std::vector<Row> rows = {
        {"no record", std::nullopt, {}},
        {"complete",
         R"({"blocked":true,"reason":"你太过分了","blocked_at":1700000000})",
         {true, "你太过分了", 1700000000}},
        {"without reason", R"({"blocked":true,"blocked_at":1700000000})", {true, "", 1700000000}},
        {"unknown keys ignored", R"({"blocked":true,"blocked_at":5,"mood":"x"})", {true, "", 5}},
        {"without blocked_at", R"({"blocked":true,"reason":"…"})", {}},
        {"without blocked", R"({"reason":"…","blocked_at":5})", {}},
        {"blocked as text", R"({"blocked":"true","blocked_at":5})", {}},
        {"fractional time", R"({"blocked":true,"blocked_at":5.5})", {}},
        {"repeated key", R"({"blocked":false,"blocked":true,"blocked_at":5})", {}},
        {"text after the record", R"({"blocked":true,"blocked_at":5}x)", {}},
        {"bad JSON", R"({"blocked":tru)", {}},
        {"empty", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(block_state_from_meta(row.stored), row.expected);
    }
}

TEST(BlockState, JsonKeepsTheFieldOrderAndRoundTrips) {
    EXPECT_EQ(block_state_json(BlockState{}), R"({"blocked":false,"reason":"","blocked_at":0})");
    const BlockState blocked{true, "别再\"烦\"我", 1700000123};
    EXPECT_EQ(block_state_json(blocked),
              R"({"blocked":true,"reason":"别再\"烦\"我","blocked_at":1700000123})");
    EXPECT_EQ(parse_block_state(block_state_json(blocked)), blocked);
    // Broken UTF-8 from elsewhere is replaced, not thrown over.
    EXPECT_EQ(block_state_json(BlockState{true, "a\xff", 1}),
              "{\"blocked\":true,\"reason\":\"a\xEF\xBF\xBD\",\"blocked_at\":1}");
    EXPECT_EQ(block_meta_key("dazi_anran"), "block_dazi_anran");
}

}  // namespace
}  // namespace orvane::character
