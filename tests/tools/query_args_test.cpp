#include <gtest/gtest.h>

#include "tools/query_tool.h"

namespace orvane::tools {
namespace {

TEST(QueryArgs, IntegersComeOnlyFromJsonIntegers) {
    struct Case {
        nlohmann::json arguments;
        std::optional<std::int64_t> ignored;  // negatives ignored
        std::optional<std::int64_t> taken;    // negatives taken
    };
    const std::vector<Case> cases = {
        {{{"n", 5}}, 5, 5},
        {{{"n", 0}}, 0, 0},
        {{{"n", -3}}, std::nullopt, -3},
        {{{"n", 2.5}}, std::nullopt, std::nullopt},
        {{{"n", 3.0}}, std::nullopt, std::nullopt},
        {{{"n", "5"}}, std::nullopt, std::nullopt},
        {{{"n", true}}, std::nullopt, std::nullopt},
        {{{"n", nullptr}}, std::nullopt, std::nullopt},
        {{{"n", 18446744073709551615ull}}, INT64_MAX, INT64_MAX},
        {{{"m", 5}}, std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        {nlohmann::json::array({5}), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(integer_arg(c.arguments, "n"), c.ignored) << c.arguments.dump();
        EXPECT_EQ(integer_arg(c.arguments, "n", NegativeIntegers::Taken), c.taken) << c.arguments.dump();
    }
}

TEST(QueryArgs, LimitsAreClampedAndDefaultsFillTheGaps) {
    EXPECT_EQ(clamped_integer_arg({{"limit", 500}}, "limit", 10, 1, 50), 50);
    EXPECT_EQ(clamped_integer_arg({{"limit", 0}}, "limit", 10, 1, 50), 1);
    EXPECT_EQ(clamped_integer_arg({{"limit", -4}}, "limit", 10, 1, 50), 10);
    EXPECT_EQ(clamped_integer_arg({{"limit", -4}}, "limit", 10, -5, 50, NegativeIntegers::Taken), -4);
    EXPECT_EQ(clamped_integer_arg(nullptr, "limit", 10, 1, 50), 10);
}

TEST(QueryArgs, TextsComeOnlyFromJsonStrings) {
    EXPECT_EQ(text_arg({{"query", "  猫 "}}, "query"), "  猫 ");
    EXPECT_EQ(text_arg({{"query", ""}}, "query"), "");
    EXPECT_EQ(text_arg({{"query", 3}}, "query"), std::nullopt);
    EXPECT_EQ(text_arg({{"query", {"猫"}}}, "query"), std::nullopt);
    EXPECT_EQ(text_arg(nullptr, "query"), std::nullopt);
}

}  // namespace
}  // namespace orvane::tools
