#include "character/economy.h"

#include <cmath>
#include <thread>
#include <vector>

#include "body_fixture.h"
#include "storage/records/money.h"
#include "storage/store_money.h"

namespace orvane::character {
namespace {

using testing::CharacterStoreTest;
using testing::kDay;
using testing::utc;

class EconomyTest : public CharacterStoreTest {
protected:
    EconomicProfile profile_with_start(std::int64_t yuan) {
        EconomicProfile profile;
        profile.start_balance = yuan;
        return profile;
    }

    std::vector<storage::LedgerEntry> ledger(const std::string& id) {
        auto rows = store().money().recent_ledger(id, 100);
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<storage::LedgerEntry>{};
    }
};

TEST_F(EconomyTest, EnsureAccountOpensOnceWithOneOpeningEntry) {
    ensure_account(store(), "a", profile_with_start(8600));
    ensure_account(store(), "a", profile_with_start(100));
    EXPECT_EQ(store().money().get_balance("a"), 860'000);
    const auto rows = ledger("a");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].direction, "in");
    EXPECT_EQ(rows[0].category, "opening");
    EXPECT_EQ(rows[0].note, "手头的积蓄");
    EXPECT_EQ(rows[0].amount_cents, 860'000);
    EXPECT_EQ(rows[0].balance_after, 860'000);
    EXPECT_FALSE(rows[0].ref_id.has_value());

    ensure_account(store(), "zero", profile_with_start(0));
    EXPECT_EQ(store().money().get_balance("zero"), 0);
    EXPECT_EQ(ledger("zero").size(), 1U);
}

TEST_F(EconomyTest, SpendingTheWholeBalancePaysAndOneCentMoreIsRefused) {
    ensure_account(store(), "a", profile_with_start(10));
    EXPECT_EQ(spend_money(store(), "a", "tea", 1'001, "买了奶茶", 0), std::nullopt);
    EXPECT_EQ(store().money().get_balance("a"), 1'000);
    EXPECT_EQ(ledger("a").size(), 1U);
    EXPECT_TRUE(events("a", 10).empty());

    EXPECT_EQ(spend_money(store(), "a", "tea", 1'000, "买了奶茶", -2), 0);
    EXPECT_EQ(store().money().get_balance("a"), 0);
    const auto rows = ledger("a");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].direction, "out");
    EXPECT_EQ(rows[0].category, "tea");
    EXPECT_EQ(rows[0].balance_after, 0);
    const auto recent = events("a", 10);
    ASSERT_EQ(recent.size(), 1U);
    EXPECT_EQ(recent[0].kind, "economy_out");
    EXPECT_EQ(recent[0].content, "买了奶茶");
    EXPECT_EQ(recent[0].ref_id, rows[0].id);
    EXPECT_EQ(recent[0].delta_mood, -2);

    EXPECT_EQ(spend_money(store(), "nobody", "tea", 1, "x", 0), std::nullopt);
    // A negative amount would be income booked as spending.
    EXPECT_EQ(spend_money(store(), "a", "tea", -100, "x", 0), std::nullopt);
    EXPECT_EQ(store().money().get_balance("a"), 0);
}

TEST_F(EconomyTest, ConcurrentSpendersNeverTakeTheBalanceBelowZero) {
    for (int round = 0; round < 20; ++round) {
        const std::string id = "p" + std::to_string(round);
        ensure_account(store(), id, profile_with_start(100));
        std::vector<std::optional<std::int64_t>> results(4);
        std::vector<std::thread> spenders;
        for (std::size_t i = 0; i < results.size(); ++i) {
            spenders.emplace_back(
                [&, i] { results[i] = spend_money(store(), id, "misc", 6'000, "买了东西", 0); });
        }
        for (auto& t : spenders) {
            t.join();
        }
        int paid = 0;
        for (const auto& r : results) {
            paid += r.has_value() ? 1 : 0;
        }
        EXPECT_EQ(paid, 1);
        EXPECT_EQ(store().money().get_balance(id), 4'000);
        EXPECT_FALSE(store().money().check_ledger_balance(id)->has_value());
    }
}

TEST_F(EconomyTest, PurchaseCategoriesAndTheirLedgerNames) {
    EXPECT_EQ(parse_spend_category(" gift\n"), SpendCategory::Gift);
    EXPECT_EQ(spend_ledger_category(SpendCategory::Gift), "gift_out");
    EXPECT_EQ(parse_spend_category("misc"), SpendCategory::Misc);
    EXPECT_EQ(spend_ledger_category(SpendCategory::Misc), "daily_misc");
    EXPECT_EQ(spend_ledger_category(SpendCategory::Device), "device");
    EXPECT_EQ(parse_spend_category("Tea"), std::nullopt);
    EXPECT_EQ(parse_spend_category(""), std::nullopt);
}

TEST_F(EconomyTest, QuotesAreRoundedToTenCents) {
    struct Row {
        SpendCategory category;
        double factor;
        std::int64_t cents;
        const char* yuan;
    };
    for (const Row& row : std::vector<Row>{{SpendCategory::Tea, 0.0, 1'200, "12"},
                                           {SpendCategory::Meal, 1.0, 4'500, "45"},
                                           {SpendCategory::Tea, 0.5, 1'850, "18.5"},
                                           {SpendCategory::Tea, 0.123, 1'360, "13.6"},
                                           {SpendCategory::Tea, 7.0, 2'500, "25"},
                                           {SpendCategory::Tea, -1.0, 1'200, "12"},
                                           {SpendCategory::Misc, std::nan(""), 0, "0"}}) {
        EXPECT_EQ(quote_price_cents(row.category, row.factor), row.cents) << row.factor;
        EXPECT_EQ(yuan_text(row.cents), row.yuan);
    }
}

TEST_F(EconomyTest, QuoteTextsAndThePendingQuote) {
    const std::int64_t now = utc(2026, 3, 10, 14);
    EXPECT_EQ(quote_purchase(store(), "a", 0, 0, "奶茶", std::nan(""), SpendCategory::Tea, 100'000, now),
              "「奶茶」的报价没算出来，这次没买。");
    EXPECT_EQ(quote_purchase(store(), "a", 0, 0, "相机", 0.0, SpendCategory::Device, 299'999, now),
              "这次没买成「相机」：卡里的钱不够，差得远。");
    EXPECT_EQ(take_confirmable_quote("a", SpendCategory::Device, now), std::nullopt);

    EXPECT_EQ(
        quote_purchase(store(), "a", 0, 0, "奶茶", 0.5, SpendCategory::Tea, 10'000, now),
        "「奶茶」的报价是 18.5 元，付完之后卡里还剩 81.5 元。\n付款码已经递到你面前：确认要买，就再调一次 "
        "spend 并带上 "
        "confirm=true，那时才真扣款；看到金额不想买了，就停在这里——不确认就不扣钱，也不用解释。");
    (void)quote_purchase(store(), "a", 0, 0, "午饭", 0.0, SpendCategory::Meal, 10'000, now);
    // The second quote replaced the first; a confirmation of another category takes it away.
    EXPECT_EQ(take_confirmable_quote("a", SpendCategory::Tea, now), std::nullopt);
    EXPECT_EQ(take_confirmable_quote("a", SpendCategory::Meal, now), std::nullopt);

    (void)quote_purchase(store(), "a", 0, 0, "午饭", 0.0, SpendCategory::Meal, 10'000, now);
    EXPECT_EQ(take_confirmable_quote("a", SpendCategory::Meal, now + 600),
              (PendingQuote{"午饭", 1'500, now, SpendCategory::Meal}));
    (void)quote_purchase(store(), "a", 0, 0, "午饭", 0.0, SpendCategory::Meal, 10'000, now);
    EXPECT_EQ(take_confirmable_quote("a", SpendCategory::Meal, now + 601), std::nullopt);
}

TEST_F(EconomyTest, QuoteCarriesTheRentReminder) {
    const std::int64_t now = utc(2026, 3, 20, 14);  // 11 days left in March
    const std::string text =
        quote_purchase(store(), "a", 2600, 80, "外套", 0.0, SpendCategory::Clothes, 100'000, now);
    EXPECT_TRUE(
        text.ends_with("不确认就不扣钱，也不用解释。\n还有个事实摆在这：这笔花完，卡里就剩八百来块；"
                       "这个月的房租还没交，到月底还有11天饭要吃，这两样加起来已经盖不住了。"))
        << text;
}

TEST_F(EconomyTest, RentReminder) {
    const std::int64_t last_day = utc(2026, 3, 31, 12);
    EXPECT_EQ(rent_reminder_text(store(), "a", 2600, 80, 30'000, last_day),
              "还有个事实摆在这：这笔花完，卡里就剩三百来块；这个月的房租还没交，这两样加起来已经盖不住了。");
    put_meta(rent_paid_meta_key("a"), "2026-03");
    EXPECT_EQ(rent_reminder_text(store(), "a", 2600, 80, 30'000, last_day), std::nullopt);
    // Rent paid, food to the month's end not covered.
    EXPECT_EQ(
        rent_reminder_text(store(), "a", 2600, 80, 30'000, utc(2026, 3, 20, 12)),
        "还有个事实摆在这：这笔花完，卡里就剩三百来块；到月底还有11天饭要吃，这两样加起来已经盖不住了。");
    EXPECT_EQ(rent_reminder_text(store(), "a", 2600, 80, 88'000, utc(2026, 3, 20, 12)), std::nullopt);
    EXPECT_EQ(rent_reminder_text(store(), "a", 2600, 80, 0, utc(2026, 3, 20, 12)), std::nullopt);
    // February of a leap year has 29 days.
    EXPECT_EQ(
        rent_reminder_text(store(), "b", 0, 100, 100, utc(2028, 2, 28, 12)),
        "还有个事实摆在这：这笔花完，卡里就剩不到一百块；到月底还有1天饭要吃，这两样加起来已经盖不住了。");
}

TEST_F(EconomyTest, AmountWords) {
    struct Row {
        std::int64_t cents;
        const char* words;
    };
    for (const Row& row : std::vector<Row>{{-500, "不到一百块"},
                                           {9'999, "不到一百块"},
                                           {10'000, "一百来块"},
                                           {99'999, "九百来块"},
                                           {149'900, "一千来"},
                                           {150'000, "一千多"},
                                           {999'999, "九千多"},
                                           {1'000'000, "万把块"},
                                           {1'600'000, "万好几"},
                                           {5'000'000, "好几万"}}) {
        EXPECT_EQ(amount_in_words(row.cents), row.words) << row.cents;
    }
    for (const Row& row : std::vector<Row>{{2'599, "小几十块"},
                                           {2'600, "百来块以内"},
                                           {10'000, "几百块"},
                                           {299'999, "两三千"},
                                           {300'000, "好几千"},
                                           {1'000'000, "上万"}}) {
        EXPECT_EQ(spent_amount_words(row.cents), row.words) << row.cents;
    }
}

TEST_F(EconomyTest, MoneySituation) {
    const std::int64_t now = utc(2026, 3, 10, 14);
    EconomicProfile profile;  // reserve floor 2000 yuan
    profile.expense.rent = 2600;
    profile.expense.daily_base = 80;
    profile.expense.subscriptions_monthly = 100;
    EXPECT_EQ(money_situation_text(store(), "a", profile, now), "");

    profile.start_balance = 1500;
    ensure_account(store(), "a", profile);
    ASSERT_TRUE(
        spend_money(store(), "a", "device", 90'000, "  新的数位板和一支很贵的压感笔还有笔芯套装  ", 0));
    ASSERT_TRUE(spend_money(store(), "a", "rent", 50'000, "房租", 0));
    auto add_work = [&](const char* name, std::int64_t due) {
        store().with_connection([&](storage::sql::Connection& c) {
            ASSERT_TRUE(
                storage::sql::execute(c,
                                      "INSERT INTO works (persona_id, name, status, pending_final_cents, "
                                      "final_due_at, created_at, updated_at) VALUES ('a', ?1, 'done', "
                                      "500, ?2, 0, 0)",
                                      std::string(name), due)
                    .has_value());
        });
    };
    add_work("雪夜", now + 3 * kDay + 10);
    add_work("春樱", now + 2 * kDay + 10);
    EXPECT_EQ(money_situation_text(store(), "a", profile, now),
              "\n\n【手头状况】《春樱》交稿了，尾款还在走流程，大概 2 天后到账。\n"
              "「新的数位板和一支很贵的压感笔还有」花掉了 几百块，现在手头一下子紧了。\n"
              "卡里就剩一百来块，这个月过得精打细算，有点心慌。\n"
              "（这是你账面的真实状况；钱的事你心里有数，怎么开口是你的事。）");

    EconomicProfile rich;
    rich.start_balance = 200'000;
    ensure_account(store(), "r", rich);
    EXPECT_EQ(money_situation_text(store(), "r", rich, now + 3 * kDay),
              "\n\n【手头状况】最近几笔进项都结清了，手头是近几个月最松的时候。\n"
              "（这是你账面的真实状况；钱的事你心里有数，怎么开口是你的事。）");
    EconomicProfile tight;
    tight.start_balance = 1600;
    tight.traits.reserve_floor = 2000;
    ensure_account(store(), "t", tight);
    EXPECT_EQ(money_situation_text(store(), "t", tight, now),
              "\n\n【手头状况】手头有点紧，卡里剩一千多，得省着点花才撑得到下笔进项。\n"
              "（这是你账面的真实状况；钱的事你心里有数，怎么开口是你的事。）");
}

TEST_F(EconomyTest, OverdueFinalPayment) {
    const std::int64_t now = utc(2026, 3, 10, 14);
    EconomicProfile profile;
    profile.start_balance = 150'000;
    profile.traits.reserve_floor = 1;
    profile.expense.rent = 100'000;
    ensure_account(store(), "a", profile);
    store().with_connection([&](storage::sql::Connection& c) {
        ASSERT_TRUE(
            storage::sql::execute(c,
                                  "INSERT INTO works (persona_id, name, status, pending_final_cents, "
                                  "final_due_at, created_at, updated_at) VALUES ('a', '海边', 'done', "
                                  "500, ?1, 0, 0)",
                                  now + kDay - 1)
                .has_value());
    });
    EXPECT_EQ(money_situation_text(store(), "a", profile, now),
              "\n\n【手头状况】《海边》的尾款早就该到了还没到，这事让你有点烦。\n"
              "（这是你账面的真实状况；钱的事你心里有数，怎么开口是你的事。）");
}

}  // namespace
}  // namespace orvane::character
