#include "life/economy_day.h"

#include <gtest/gtest.h>

#include "character/economy.h"
#include "character/persona_catalogue.h"
#include "storage/raw_connection.h"
#include "storage/records/money.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "support/captured_log.h"
#include "support/recording_outlet.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::life {
namespace {

using test::utc;

class EconomyDay : public ::testing::Test {
protected:
    EconomyDay() {
        persona.economic_profile = character::EconomicProfile{};
        auto& profile = *persona.economic_profile;
        profile.income.mode = "salary";
        profile.income.salary_day = 1;
        profile.income.salary_amount = {3000, 3000};
        profile.expense = {.rent_day = 31, .rent = 2500, .daily_base = 0, .subscriptions_monthly = 30};
    }
    storage::Store& store() { return temp.store(); }
    void open_account(std::int64_t cents) {
        now.set(utc(2026, 1, 1, 0));
        auto opened = store().money().open_account(persona.id, cents);
        ASSERT_TRUE(opened && *opened);
    }
    void run_day(int year, int month, int day, int hour = 8) {
        const std::int64_t at = utc(year, month, day, hour);
        now.set(at);
        economy_day_step(store(), persona, at, recorded.outlet);
    }
    std::vector<storage::LedgerEntry> ledger() {
        auto rows = store().money().recent_ledger(persona.id, 1000);
        EXPECT_TRUE(rows);
        std::vector<storage::LedgerEntry> oldest_first(rows->rbegin(), rows->rend());
        return oldest_first;
    }
    std::vector<std::string> booked(std::string_view category) {
        std::vector<std::string> found;
        for (const auto& entry : ledger()) {
            if (entry.category == category) {
                found.push_back(fmt::format("{} {} {}", entry.direction, entry.amount_cents,
                                            util::local_date_string(entry.created_at)));
            }
        }
        return found;
    }
    std::int64_t balance() { return store().money().get_balance(persona.id).value_or(-1); }
    void sql(std::string_view statement) {
        auto done = store().with_connection(
            [&](storage::sql::Connection& c) { return storage::sql::execute(c, statement); });
        ASSERT_TRUE(done) << done.error().message;
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{utc(2026, 1, 1, 0)};
    util::ScopedRandom draws{[] { return 0.5; }};
    test::TempStore temp;
    character::Persona persona = character::default_persona();
    test::RecordingOutlet recorded;
};

TEST_F(EconomyDay, AcrossTheMonthBoundaryRentSubscriptionsAndSalaryAreBookedOnTheirDays) {
    open_account(1'000'000);
    for (int day : {26, 27, 28}) {
        run_day(2026, 2, day);
        if (day == 27) {
            EXPECT_TRUE(booked("rent").empty());  // due on the 28th (rent_day 31 in February)
        }
    }
    run_day(2026, 2, 28, 20);  // a second pass the same day books nothing
    run_day(2026, 3, 1);
    run_day(2026, 3, 2);
    EXPECT_EQ(booked("rent"), (std::vector<std::string>{"out 250000 2026-02-28"}));
    EXPECT_EQ(booked("subscription"), (std::vector<std::string>{"out 3000 2026-02-28"}));
    // February's income was booked on the 26th (its first run), March's on the 1st.
    EXPECT_EQ(booked("salary"), (std::vector<std::string>{"in 300000 2026-02-26", "in 300000 2026-03-01"}));
    EXPECT_EQ(store().meta().get_meta(economy_month_key("rent", persona.id)), "2026-02");
    EXPECT_EQ(store().meta().get_meta(economy_month_key("salary", persona.id)), "2026-03");
    EXPECT_EQ(store().meta().get_meta(economy_day_key(persona.id)), "2026-03-02");
    auto mismatch = store().money().check_ledger_balance(persona.id);
    ASSERT_TRUE(mismatch);
    EXPECT_FALSE(*mismatch);
}

TEST_F(EconomyDay, ARentShortfallIsRetriedDailyAndPaidWithTheSubscriptions) {
    persona.economic_profile->expense.rent_day = 5;
    persona.economic_profile->income.mode = "commission";
    open_account(100'000);
    test::CapturedLog log;
    run_day(2026, 3, 5);
    run_day(2026, 3, 6);
    EXPECT_TRUE(booked("rent").empty());
    EXPECT_TRUE(booked("subscription").empty());
    EXPECT_EQ(log.lines_with("[economy] 房租 250000 分余额不足，未扣款，明日重试").size(), 2u);
    auto events = store().events().recent_events(persona.id, 10);
    ASSERT_TRUE(events);
    EXPECT_EQ(std::count_if(events->begin(), events->end(),
                            [](const auto& e) { return e.content == "这个月的房租还没凑够，先欠着"; }),
              2);
    now.set(utc(2026, 3, 6, 12));
    ASSERT_TRUE(
        store().money().apply_ledger_entry(persona.id, "in", "gift_in", 200'000, "朋友还钱", std::nullopt));
    run_day(2026, 3, 7);
    EXPECT_EQ(booked("rent"), (std::vector<std::string>{"out 250000 2026-03-07"}));
    EXPECT_EQ(booked("subscription"), (std::vector<std::string>{"out 3000 2026-03-07"}));
    EXPECT_EQ(balance(), 47'000);
    EXPECT_TRUE(booked("salary").empty());  // commission work has no monthly income
}

TEST_F(EconomyDay, ARentOfNothingStillRenewsTheSubscriptionsOnceAMonth) {
    persona.economic_profile->expense.rent = 0;
    persona.economic_profile->expense.rent_day = 0;
    open_account(100'000);
    run_day(2026, 3, 1);
    run_day(2026, 3, 2);
    EXPECT_EQ(booked("subscription"), (std::vector<std::string>{"out 3000 2026-03-01"}));
}

TEST_F(EconomyDay, YesterdaysSundriesArePaidOnlyWithoutAMeal) {
    persona.economic_profile->expense = {
        .rent_day = 1, .rent = 0, .daily_base = 50, .subscriptions_monthly = 0};
    persona.economic_profile->income.salary_day.reset();
    open_account(100'000);
    struct Draw {
        double u;
        std::int64_t cents;
    };
    int day = 10;
    for (const Draw& d : std::vector<Draw>{{0.0, 4'000}, {0.99999, 6'000}, {0.5, 5'000}, {0.0625, 4'130}}) {
        util::ScopedRandom fixed{[u = d.u] { return u; }};
        run_day(2026, 3, day++);
        EXPECT_EQ(ledger().back().category, "daily_misc");
        EXPECT_EQ(ledger().back().amount_cents, d.cents) << d.u;
        EXPECT_EQ(ledger().back().note, "昨天的伙食杂项");
    }
    now.set(utc(2026, 3, 14, 12));
    ASSERT_TRUE(store().money().spend_if_covered(persona.id, "meal", 2'000, "午饭"));
    run_day(2026, 3, 15);
    EXPECT_EQ(ledger().back().category, "meal");
}

TEST_F(EconomyDay, AFinalPaymentIsBookedOnceWithItsWordsAndToldAsMoney) {
    persona.economic_profile->income.salary_day.reset();
    persona.economic_profile->expense.rent = 0;
    open_account(0);
    now.set(utc(2026, 3, 1, 9));
    auto work = store().money().insert_work_with_deposit(
        {.persona_id = persona.id, .name = "猫咪头像", .status = "sketching", .blocker = "", .created_at = 1},
        "commission_deposit", 1'000, "定金");
    ASSERT_TRUE(work);
    ASSERT_TRUE(store().money().update_work_progress(work->work_id, "done", "", utc(2026, 3, 2, 9)));
    ASSERT_TRUE(store().money().set_work_final_payment(work->work_id, 2'600, utc(2026, 3, 3, 9)));

    // A works update that fails takes the booking back with it.
    sql("CREATE TEMP TRIGGER works_stuck BEFORE UPDATE ON works BEGIN SELECT RAISE(ABORT, 'stuck'); END");
    run_day(2026, 3, 4);
    EXPECT_TRUE(booked("commission_final").empty());
    sql("DROP TRIGGER works_stuck");
    run_day(2026, 3, 5);
    run_day(2026, 3, 6);
    EXPECT_EQ(booked("commission_final"), (std::vector<std::string>{"in 2600 2026-03-05"}));
    EXPECT_EQ(recorded.lines(),
              (std::vector<std::string>{"money_moment|《猫咪头像》的尾款到账了，百来块以内。"}));
    auto events = store().events().recent_events(persona.id, 1);
    ASSERT_TRUE(events && !events->empty());
    EXPECT_EQ(events->front().kind, "economy_in");
    EXPECT_EQ(events->front().content, "《猫咪头像》的尾款到账了");
    EXPECT_EQ(events->front().delta_mood, 2);
    EXPECT_EQ(balance(), 3'600);
}

TEST_F(EconomyDay, AFailedSalaryBookingIsRetriedOnTheNextDay) {
    open_account(1'000'000);
    persona.economic_profile->expense.rent = 0;
    sql("CREATE TEMP TRIGGER no_salary BEFORE INSERT ON ledger WHEN NEW.category = 'salary' "
        "BEGIN SELECT RAISE(ABORT, 'no'); END");
    run_day(2026, 3, 1);
    EXPECT_TRUE(booked("salary").empty());
    EXPECT_FALSE(store().meta().get_meta(economy_month_key("salary", persona.id)));
    sql("DROP TRIGGER no_salary");
    run_day(2026, 3, 2);
    run_day(2026, 3, 3);
    EXPECT_EQ(booked("salary"), (std::vector<std::string>{"in 300000 2026-03-02"}));
}

TEST_F(EconomyDay, TheMonthlySummaryNeedsAThousandYuanOfLastMonthsIncome) {
    persona.economic_profile->income.salary_day.reset();
    persona.economic_profile->expense.rent = 0;
    struct Case {
        std::int64_t before, last;
        std::string summary;  // empty: none
    };
    const std::vector<Case> cases = {
        {0, 99'999, ""},
        {0, 100'000, "上个月开张了，一共进账{}，都是自己一笔一笔画出来的。"},
        {50'000, 100'000, "上个月进项明显厚了一截（{}），比前个月宽裕不少。"},
        {90'000, 100'000, "上个月进项比前个月又多了一点（{}）。"},
        {100'000, 100'000, ""},
    };
    open_account(0);
    int year = 2027;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        recorded.clear();
        // Months of their own: the month before, last month, then the run on the 1st.
        now.set(utc(year, 1, 10, 12));
        if (c.before > 0) {
            ASSERT_TRUE(
                store().money().apply_ledger_entry(persona.id, "in", "gift_in", c.before, "", std::nullopt));
        }
        now.set(utc(year, 2, 10, 12));
        ASSERT_TRUE(
            store().money().apply_ledger_entry(persona.id, "in", "gift_in", c.last, "", std::nullopt));
        run_day(year, 3, 1);
        run_day(year, 3, 2);
        if (c.summary.empty()) {
            EXPECT_TRUE(recorded.lines().empty());
        } else {
            EXPECT_EQ(recorded.lines(),
                      (std::vector<std::string>{
                          "money_moment|" +
                          fmt::format(fmt::runtime(c.summary), character::amount_in_words(c.last))}));
        }
        EXPECT_EQ(store().meta().get_meta(economy_month_key("moneynote", persona.id)),
                  fmt::format("{}-03", year));
        ++year;
    }
}

TEST_F(EconomyDay, NoProfileOrNoAccountWritesNothing) {
    run_day(2026, 3, 1);  // no account yet
    EXPECT_FALSE(store().meta().get_meta(economy_day_key(persona.id)));
    persona.economic_profile.reset();
    open_account(1'000);
    run_day(2026, 3, 1);
    EXPECT_FALSE(store().meta().get_meta(economy_day_key(persona.id)));
    EXPECT_EQ(ledger().size(), 1u);
}

}  // namespace
}  // namespace orvane::life
