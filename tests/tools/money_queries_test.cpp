#include <gtest/gtest.h>

#include "storage/store.h"
#include "storage/store_money.h"
#include "support/scoped_tz.h"
#include "support/tool_harness.h"
#include "tools/query_tool.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::tools {
namespace {

class MoneyQueriesTest : public ::testing::Test {
protected:
    MoneyQueriesTest() {
        character::EconomicProfile profile;
        profile.traits.reserve_floor = 2000;
        profile.expense.rent = 1000;
        profile.expense.subscriptions_monthly = 50;
        harness.persona.economic_profile = profile;
    }
    std::string ask(std::string_view name) {
        const QueryTool* tool = query_tools().find(name);
        EXPECT_NE(tool, nullptr) << name;
        auto app = harness.app();
        auto reply = tool->answer(nullptr, QueryContext{app, harness.store(), harness.persona});
        EXPECT_TRUE(reply.has_value());
        return reply ? reply->text : "";
    }
    void open_with(std::int64_t cents) {
        ASSERT_TRUE(harness.store().money().open_account(harness.persona.id, cents));
    }
    void book(std::string_view direction, std::string_view category, std::int64_t cents,
              std::string_view note) {
        ASSERT_TRUE(harness.store().money().apply_ledger_entry(harness.persona.id, direction, category, cents,
                                                               note, {}));
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow clock{test::utc(2026, 3, 5, 12, 0)};
    test::ToolHarness harness;
};

TEST_F(MoneyQueriesTest, BalanceInHundredsWithItsComfortWord) {
    struct Row {
        std::int64_t cents;
        std::string text;
    };
    // lower 200000 cents; upper (2000 + 2 * 1050) * 100 = 410000 cents.
    const Row rows[] = {
        {0, "手机银行余额约 0 元（手头是紧的）。跟人说的时候说个大概就好。"},
        {-150, "手机银行余额约 0 元（手头是紧的）。跟人说的时候说个大概就好。"},
        {200000, "手机银行余额约 2000 元（不好不坏）。跟人说的时候说个大概就好。"},
        {410000, "手机银行余额约 4100 元（不好不坏）。跟人说的时候说个大概就好。"},
        {410001, "手机银行余额约 4100 元（还算宽裕）。跟人说的时候说个大概就好。"},
        {1234567, "手机银行余额约 12300 元（还算宽裕）。跟人说的时候说个大概就好。"},
    };
    EXPECT_EQ(ask("check_balance"), "你还没看过自己的账，心里没数。");
    open_with(0);
    std::int64_t balance = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cents);
        book("in", "adjust", row.cents - balance, "");
        balance = row.cents;
        EXPECT_EQ(ask("check_balance"), row.text);
    }
    harness.persona.economic_profile.reset();
    EXPECT_EQ(ask("check_balance"), "你没有需要打理的钱，谈不上查余额。");
    EXPECT_EQ(ask("check_ledger"), "你没有需要打理的钱，谈不上翻流水。");
}

TEST_F(MoneyQueriesTest, LedgerListsTheTwelveNewestOldestFirst) {
    EXPECT_EQ(ask("check_ledger"), "你还没看过自己的账，心里没数。");
    open_with(100000);
    book("out", "meal", 1250, "   ");
    book("in", "commission_deposit", 3000, "《头图》接下了，定金到账");
    std::string text = ask("check_ledger");
    EXPECT_EQ(text,
              "你翻开手机银行看了眼最近的流水：\n"
              "3/5\u3000手头的积蓄\u3000+1000元（余1000）\n"
              "3/5\u3000meal\u3000-12.5元（余987.5）\n"
              "3/5\u3000《头图》接下了，定金到账\u3000+30元（余1017.5）\n"
              "（跟 TA 说的时候讲个大概就行。）");
    for (int i = 0; i < 17; ++i) {
        book("out", "tea", 1000 + 10 * i, "奶茶");
    }
    text = ask("check_ledger");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
    EXPECT_NE(text.find("-10.5元"), std::string::npos);  // the oldest of the twelve newest
    EXPECT_EQ(text.find("-10.4元"), std::string::npos);
    EXPECT_LT(text.find("-10.5元"), text.find("-11.6元"));
}

}  // namespace
}  // namespace orvane::tools
