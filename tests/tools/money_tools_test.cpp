#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "character/economy.h"
#include "character/illness.h"
#include "storage/records/events.h"
#include "storage/records/money.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_money.h"
#include "support/tool_harness.h"
#include "tools/registry.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::tools {
namespace {

constexpr std::int64_t kNow = 1'780'000'000;  // 2026-05-28

class MoneyToolsTest : public ::testing::Test {
protected:
    MoneyToolsTest() {
        character::EconomicProfile profile;
        profile.income.mode = "commission";
        profile.income.commission_range = {800, 8000};
        profile.income.deposit_rate = 0.3;
        profile.expense.rent = 0;
        profile.expense.daily_base = 0;
        profile.start_balance = 1000;
        harness.persona.economic_profile = profile;
        character::ensure_account(harness.store(), harness.persona.id, profile);
    }

    ToolResult call(std::string_view tool_name, const nlohmann::json& arguments) {
        const ModelTool* tool = tool_registry().find(tool_name);
        EXPECT_NE(tool, nullptr) << tool_name;
        auto args = tool->parse_args(arguments);
        EXPECT_TRUE(args.has_value()) << args.error();
        return tool->call(*args, harness.context(), effects);
    }
    std::string text_of(std::string_view tool_name, const nlohmann::json& arguments) {
        auto result = call(tool_name, arguments);
        return result ? result->text : "failure: " + result.error();
    }
    bool parses(std::string_view tool_name, const nlohmann::json& arguments) {
        return tool_registry().find(tool_name)->parse_args(arguments).has_value();
    }
    std::vector<storage::LedgerEntry> ledger() {
        auto rows = harness.store().money().recent_ledger(harness.persona.id, 50);
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<storage::LedgerEntry>{};
    }
    std::vector<storage::EventRecord> events_of(std::string_view kind) {
        std::vector<storage::EventRecord> out;
        auto recent = harness.store().events().recent_events(harness.persona.id, 100);
        EXPECT_TRUE(recent.has_value());
        for (auto& event : recent.value_or(std::vector<storage::EventRecord>{})) {
            if (event.kind == kind) {
                out.push_back(event);
            }
        }
        return out;
    }

    util::ScopedNow clock{kNow};
    double draw = 0.5;
    util::ScopedRandom random{[this] { return draw; }};
    test::ToolHarness harness;
    RoundEffects effects;
};

TEST_F(MoneyToolsTest, SpendQuotesThenPaysTheQuotedPriceOnce) {
    const std::int64_t price = character::quote_price_cents(character::SpendCategory::Gift, 0.5);
    const std::string quote = text_of("spend", {{"item", "围巾"}, {"category", "gift"}});
    EXPECT_NE(quote.find(fmt::format("「围巾」的报价是 {} 元", character::yuan_text(price))),
              std::string::npos)
        << quote;
    EXPECT_EQ(ledger().size(), 1u);  // the opening row only

    clock.set(kNow + 600);
    const std::string paid =
        text_of("spend", {{"item", "别的东西"}, {"category", " gift "}, {"confirm", true}});
    EXPECT_EQ(paid, fmt::format("买好了「围巾」，花了{}元，卡里还剩{}元。", character::yuan_text(price),
                                character::yuan_text(100000 - price)));
    auto rows = ledger();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].direction, "out");
    EXPECT_EQ(rows[0].category, "gift_out");
    EXPECT_EQ(rows[0].amount_cents, price);
    EXPECT_EQ(rows[0].note, "买了围巾");
    EXPECT_EQ(events_of("economy_out").size(), 1u);

    // The quote was used up: a second confirmation re-quotes and pays nothing.
    const std::string again = text_of("spend", {{"item", "围巾"}, {"category", "gift"}, {"confirm", true}});
    EXPECT_EQ(again.rfind("（刚才没有在等你确认的付款，先看新报价。）\n", 0), 0u) << again;
    EXPECT_EQ(ledger().size(), 2u);
}

TEST_F(MoneyToolsTest, SpendConfirmationThatLapsedOrChangedCategoryReQuotes) {
    text_of("spend", {{"item", "奶茶"}, {"category", "tea"}});
    clock.set(kNow + 601);
    EXPECT_EQ(text_of("spend", {{"item", "奶茶"}, {"category", "tea"}, {"confirm", true}})
                  .rfind("（刚才没有在等你确认的付款，先看新报价。）\n「奶茶」的报价是", 0),
              0u);
    // The re-quote is pending now; another category does not confirm it.
    EXPECT_EQ(text_of("spend", {{"item", "饭"}, {"category", "misc"}, {"confirm", true}})
                  .rfind("（刚才没有在等你确认的付款", 0),
              0u);
    EXPECT_EQ(text_of("spend", {{"item", "奶茶"}, {"category", "tea"}, {"confirm", true}})
                  .rfind("（刚才没有在等你确认的付款", 0),
              0u);
    EXPECT_EQ(ledger().size(), 1u);
    // "misc" books as daily_misc.
    text_of("spend", {{"item", "饭"}, {"category", "misc"}});
    text_of("spend", {{"item", "饭"}, {"category", "misc"}, {"confirm", true}});
    EXPECT_EQ(ledger()[0].category, "daily_misc");
}

TEST_F(MoneyToolsTest, SpendRefusals) {
    // The balance cannot cover it: nothing is pending, so a confirmation re-quotes.
    ASSERT_TRUE(
        harness.store().money().apply_ledger_entry(harness.persona.id, "out", "rent", 100000, "房租", {}));
    EXPECT_EQ(text_of("spend", {{"item", "数位板"}, {"category", "device"}}),
              "这次没买成「数位板」：卡里的钱不够，差得远。");
    EXPECT_EQ(text_of("spend", {{"item", "数位板"}, {"category", "device"}, {"confirm", true}}),
              "（刚才没有在等你确认的付款，先看新报价。）\n这次没买成「数位板」：卡里的钱不够，差得远。");

    harness.persona.economic_profile.reset();
    EXPECT_EQ(text_of("spend", {{"item", "数位板"}, {"category", "device"}}),
              "你没有需要自己打理的钱，这次就不买了。");
    EXPECT_TRUE(events_of("economy_out").empty());
}

TEST_F(MoneyToolsTest, SpendShortAtPaymentRefusesAndKeepsTheMoney) {
    text_of("spend", {{"item", "外套"}, {"category", "clothes"}});
    ASSERT_TRUE(harness.store().money().apply_ledger_entry(harness.persona.id, "out", "rent", 100000 - 1,
                                                           "房租", {}));
    EXPECT_EQ(text_of("spend", {{"item", "外套"}, {"category", "clothes"}, {"confirm", true}}),
              "这次没买成「外套」：卡里的钱不够，差得远。");
    EXPECT_EQ(harness.store().money().get_balance(harness.persona.id), 1);
}

TEST_F(MoneyToolsTest, RacingConfirmationsPayOnce) {
    text_of("spend", {{"item", "耳机"}, {"category", "tea"}});
    std::vector<std::string> texts(2);
    {
        const ModelTool* tool = tool_registry().find("spend");
        auto args = *tool->parse_args({{"item", "耳机"}, {"category", "tea"}, {"confirm", true}});
        std::vector<std::thread> threads;
        for (auto& text : texts) {
            threads.emplace_back([&, context = harness.context()] {
                RoundEffects own;
                auto result = tool->call(args, context, own);
                text = result ? result->text : result.error();
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    const int paid = std::count_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.starts_with("买好了"); });
    EXPECT_EQ(paid, 1) << texts[0] << " / " << texts[1];
    EXPECT_EQ(events_of("economy_out").size(), 1u);
}

TEST_F(MoneyToolsTest, SpendArgumentParsing) {
    EXPECT_TRUE(parses("spend", {{"item", "x"}, {"category", " meal "}}));
    EXPECT_FALSE(parses("spend", {{"item", "x"}, {"category", "Meal"}}));
    EXPECT_TRUE(parses("spend", {{"item", "x"}, {"category", 3}}));  // not a string: misc
    EXPECT_FALSE(parses("spend", {{"item", "  "}, {"category", "tea"}}));
    EXPECT_FALSE(parses("spend", nullptr));
}

TEST_F(MoneyToolsTest, TakeCommissionPricesAndBooksItsDepositWithTheWork) {
    struct Row {
        std::pair<std::int64_t, std::int64_t> range;
        double u;
        std::int64_t total;
    };
    for (const Row& row : {Row{{800, 8000}, 0.0, 80000}, Row{{800, 8000}, 0.5, 260000},
                           Row{{800, 8000}, 0.999999, 800000}, Row{{500, 500}, 0.7, 50000}}) {
        SCOPED_TRACE(row.u);
        harness.persona.economic_profile->income.commission_range = row.range;
        draw = row.u;
        const std::string text = text_of("take_commission", {{"project", " 角色立绘 "}});
        auto work = harness.store().money().current_work(harness.persona.id);
        ASSERT_TRUE(work && *work);
        EXPECT_EQ(text,
                  fmt::format("《角色立绘》接下了（编号 {}）：定金已经到账，交稿后尾款再结算。之后进度变化用 "
                              "update_work 更新；画完了 status 填 done，尾款会开始走流程。",
                              (*work)->id));
        const std::int64_t deposit = std::llround(0.3 * static_cast<double>(row.total));
        EXPECT_EQ((*work)->pending_final_cents, row.total - deposit);
        EXPECT_EQ((*work)->status, "sketching");
        EXPECT_EQ((*work)->name, "角色立绘");
        auto rows = ledger();
        EXPECT_EQ(rows[0].direction, "in");
        EXPECT_EQ(rows[0].category, "commission_deposit");
        EXPECT_EQ(rows[0].amount_cents, deposit);
        EXPECT_EQ(rows[0].ref_id, (*work)->id);
        EXPECT_EQ(rows[0].note, "《角色立绘》接下了，定金到账");
        auto in_events = events_of("economy_in");
        ASSERT_FALSE(in_events.empty());
        EXPECT_EQ(in_events[0].ref_id, rows[0].id);
        EXPECT_EQ(in_events[0].delta_mood, 1);
        // Out of the way, so the next row's piece is the current one.
        ASSERT_TRUE(harness.store().money().update_work_progress((*work)->id, "gifted", "", kNow));
    }
}

TEST_F(MoneyToolsTest, AFirstCommissionOnAPersonaWithoutAnAccountOpensIt) {
    harness.persona.id = "dazi_fresh";
    const std::string text = text_of("take_commission", {{"project", "头图"}});
    EXPECT_TRUE(text.starts_with("《头图》接下了")) << text;
    auto rows = ledger();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].category, "commission_deposit");
}

TEST_F(MoneyToolsTest, TakeCommissionDepositClampAndRefusals) {
    harness.persona.economic_profile->income.commission_range = {500, 500};
    harness.persona.economic_profile->income.deposit_rate = 1.7;
    text_of("take_commission", {{"project", "头图"}});
    auto work = harness.store().money().current_work(harness.persona.id);
    ASSERT_TRUE(work && *work);
    EXPECT_EQ((*work)->pending_final_cents, 0);
    EXPECT_EQ(ledger()[0].amount_cents, 50000);

    harness.persona.economic_profile->income.mode = "salary";
    EXPECT_EQ(text_of("take_commission", {{"project", "头图"}}), "你的收入不走接单，这单接不了。");
    harness.persona.economic_profile.reset();
    EXPECT_EQ(text_of("take_commission", {{"project", "头图"}}), "你手上没有接单这条路，这单接不了。");
    EXPECT_FALSE(parses("take_commission", {{"project", " "}}));
}

TEST_F(MoneyToolsTest, AFailedDepositKeepsNeitherWorkNorDeposit) {
    harness.store().with_connection([](storage::sql::Connection& connection) {
        ASSERT_TRUE(storage::sql::execute(connection,
                                          "CREATE TRIGGER no_ledger BEFORE INSERT ON ledger "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    });
    EXPECT_EQ(text_of("take_commission", {{"project", "请柬"}}), "这单没接成（记账失败）。");
    auto work = harness.store().money().current_work(harness.persona.id);
    ASSERT_TRUE(work.has_value());
    EXPECT_FALSE(work->has_value());
    EXPECT_EQ(harness.store().money().get_balance(harness.persona.id), 100000);
    EXPECT_TRUE(events_of("economy_in").empty());
}

class UpdateWorkTest : public MoneyToolsTest {
protected:
    std::int64_t take(std::string_view project) {
        text_of("take_commission", {{"project", project}});
        auto work = harness.store().money().current_work(harness.persona.id);
        EXPECT_TRUE(work && *work);
        return work && *work ? (*work)->id : 0;
    }
    storage::Work work(std::int64_t id) {
        auto found = harness.store().money().get_work(id);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : storage::Work{};
    }
    std::vector<std::string> finished;
    UpdateWorkTest() {
        finished_hook = [this](std::string text) { finished.push_back(std::move(text)); };
    }
    std::function<void(std::string)> finished_hook;
    std::string update(const nlohmann::json& arguments) {
        const ModelTool* tool = tool_registry().find("update_work");
        auto args = tool->parse_args(arguments);
        EXPECT_TRUE(args.has_value());
        auto context = harness.context();
        context.app.work_finished = finished_hook;
        auto result = tool->call(*args, context, effects);
        return result ? result->text : result.error();
    }
};

TEST_F(UpdateWorkTest, DoneSchedulesTheFinalPaymentOnceAndPublishesOnce) {
    const std::int64_t id = take("立绘");
    draw = 0.5;  // 3 + 3.5 rounds to 7 days
    EXPECT_EQ(update({{"status", "done"}}),
              fmt::format("《立绘》标记为完成（编号 {}），尾款开始走流程，几天后到账。", id));
    EXPECT_EQ(work(id).final_due_at, kNow + 7 * 86400);
    EXPECT_EQ(finished, std::vector<std::string>{"《立绘》画完交付了"});

    clock.set(kNow + 100);
    EXPECT_EQ(update({{"work_id", id}, {"status", "done"}}),
              fmt::format("《立绘》标记为完成（编号 {}），尾款开始走流程，几天后到账。", id));
    EXPECT_EQ(work(id).final_due_at, kNow + 7 * 86400);
    EXPECT_EQ(finished.size(), 1u);
    auto progress = events_of("work_progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].content, "《立绘》画完交付了");
    EXPECT_EQ(progress[0].ref_id, id);
}

TEST_F(UpdateWorkTest, ProgressBlockerAndStatusRules) {
    const std::int64_t id = take("请柬");
    const std::string blocker = "百叶窗透进来的光还没调对，颜色也还差一点点，再磨一下午应该可以";
    EXPECT_EQ(update({{"status", "refining"}, {"blocker", blocker}}),
              fmt::format("《请柬》的进度更新好了（编号 {}）。", id));
    EXPECT_EQ(work(id).blocker, blocker);
    EXPECT_EQ(events_of("work_progress")[0].content,
              "《请柬》还在磨，卡在" + std::string(util::utf8_prefix(blocker, 24)));
    EXPECT_EQ(update({{"status", "Done"}}), "status 不对，没更新成。");
    EXPECT_EQ(update({{"status", "sketching"}}), fmt::format("《请柬》的进度更新好了（编号 {}）。", id));
    EXPECT_EQ(work(id).blocker, "");
    // A fraction form of the id means no id: the current work.
    EXPECT_EQ(update({{"work_id", 99.0}, {"status", "gifted"}}),
              fmt::format("《请柬》的进度更新好了（编号 {}）。", id));
    EXPECT_EQ(update({{"status", "refining"}}),
              "现在手上没有登记中的作品。要接单先用 take_commission 登记。");
    EXPECT_EQ(update({{"work_id", id + 1}, {"status", "refining"}}),
              "现在手上没有登记中的作品。要接单先用 take_commission 登记。");
}

TEST_F(UpdateWorkTest, AnotherPersonasPieceIsNotFound) {
    const std::int64_t id = take("头像");
    harness.persona.id = "someone_else";
    EXPECT_EQ(update({{"work_id", id}, {"status", "done"}}),
              "现在手上没有登记中的作品。要接单先用 take_commission 登记。");
    EXPECT_TRUE(finished.empty());
}

TEST_F(UpdateWorkTest, NothingPendingFinishesWithoutAPaymentDate) {
    harness.persona.economic_profile->income.deposit_rate = 1.0;
    const std::int64_t id = take("挂画");
    EXPECT_EQ(update({{"status", "done"}}), fmt::format("《挂画》画完了（编号 {}）。", id));
    EXPECT_FALSE(work(id).final_due_at.has_value());
}

TEST_F(UpdateWorkTest, FinishingWhileIllCostsOncePerDay) {
    character::IllnessState ill;
    ill.stage = character::IllnessStage::Active;
    ill.severity = 0.9F;
    character::save_illness_state(harness.store(), harness.persona.id, ill);
    take("一");
    update({{"status", "done"}});
    EXPECT_FLOAT_EQ(character::load_illness_state(harness.store(), harness.persona.id).severity, 1.0F);
    take("二");
    ill.severity = 0.5F;
    ill.last_worked_through_day = util::local_date_string(kNow);
    character::save_illness_state(harness.store(), harness.persona.id, ill);
    update({{"status", "done"}});
    EXPECT_FLOAT_EQ(character::load_illness_state(harness.store(), harness.persona.id).severity, 0.5F);
    EXPECT_EQ(finished.size(), 2u);
}

}  // namespace
}  // namespace orvane::tools
