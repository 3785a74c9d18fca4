#include "life/economy_day.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "character/economy.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/redact.h"
#include "util/result.h"

namespace orvane::life {

namespace {

constexpr std::int64_t kDaySecs = 86'400;
constexpr std::int64_t kSummaryFloorCents = 100'000;

// 10 × round((lo + u × (hi − lo)) / 10), halves away from zero; lo when the
// range is empty (never below 0).
std::int64_t drawn_amount(std::int64_t lo, std::int64_t hi, double u) {
    if (hi <= lo) {
        return std::max<std::int64_t>(lo, 0);
    }
    const double value = static_cast<double>(lo) + std::min(u, 1.0) * static_cast<double>(hi - lo);
    return 10 * static_cast<std::int64_t>(std::round(value / 10.0));
}

unsigned due_day_of(std::uint32_t day) {
    return day == 0 ? 1U : std::min<std::uint32_t>(day, 28U);
}

void settle_final_payments(storage::Store& store, std::string_view persona_id, std::int64_t now,
                           std::vector<std::string>& money_notes) {
    auto due = store.money().works_final_due(now);
    if (!due) {
        return;  // nothing is due as far as can be read; the works stay due
    }
    for (const auto& work : *due) {
        if (work.persona_id != persona_id) {
            continue;
        }
        const std::string note = fmt::format("《{}》的尾款到账了", work.name);
        auto settled = store.money().settle_final_payment(work, note);
        if (!settled || !*settled) {
            // Nothing was written: the work stays due and comes up again on a later day.
            continue;
        }
        money_notes.push_back(fmt::format("《{}》的尾款到账了，{}。", work.name,
                                          character::spent_amount_words(work.pending_final_cents)));
        spdlog::info("[economy] 尾款 {} 分入账：{}", work.pending_final_cents,
                     util::redact_for_log(work.name));
    }
}

void pay_yesterdays_sundries(storage::Store& store, std::string_view persona_id,
                             const character::ExpenseProfile& expense, std::int64_t now, double u1) {
    if (expense.daily_base < 1) {
        return;
    }
    const auto yesterday = util::local_date(now - kDaySecs);
    if (!yesterday) {
        return;
    }
    const auto next = util::next_day(*yesterday);
    const auto from = util::earliest_local_time(*yesterday, 0, 0, 0);
    const auto to = next ? util::earliest_local_time(*next, 0, 0, 0) : std::nullopt;
    if (!from || !to) {
        return;
    }
    auto meals = store.money().count_ledger_rows(persona_id, "out", "meal", *from, *to);
    if (meals && *meals >= 1) {
        return;  // a failed count counts as no meal
    }
    const std::int64_t amount = drawn_amount(expense.daily_base * 80, expense.daily_base * 120, u1);
    // A balance that does not reach books nothing and says nothing.
    (void)character::spend_money(store, persona_id, "daily_misc", amount, "昨天的伙食杂项", 0);
}

void pay_subscriptions(storage::Store& store, std::string_view persona_id,
                       const character::ExpenseProfile& expense) {
    const std::int64_t amount = expense.subscriptions_monthly * 100;
    if (amount > 0) {
        // Its outcome is not looked at: a short balance skips the month's renewals.
        (void)character::spend_money(store, persona_id, "subscription", amount, "各路订阅续费", 0);
    }
}

void pay_rent(storage::Store& store, std::string_view persona_id, const character::ExpenseProfile& expense,
              const std::string& month, unsigned day_of_month) {
    const std::string key = economy_month_key("rent", persona_id);
    if (day_of_month < due_day_of(expense.rent_day) || store.meta().get_meta(key) == month) {
        return;
    }
    const std::int64_t rent = expense.rent * 100;
    if (rent > 0) {
        if (!character::spend_money(store, persona_id, "rent", rent, "这个月的房租", -1)) {
            util::warn_if_failed(store.events().add_event(persona_id, "economy_out",
                                                          "这个月的房租还没凑够，先欠着", std::nullopt, -2),
                                 "[economy] 欠租事件没记上");
            spdlog::warn("[economy] 房租 {} 分余额不足，未扣款，明日重试", rent);
            return;  // the month stays open: tried again on the next daily run
        }
        spdlog::info("[economy] 房租 {} 分扣款", rent);
    }
    pay_subscriptions(store, persona_id, expense);
    util::warn_if_failed(store.meta().set_meta(key, month), "[economy] 房租月份没存上");
}

void book_income(storage::Store& store, std::string_view persona_id, const character::IncomeProfile& income,
                 const std::string& month, unsigned day_of_month, double u2) {
    if ((income.mode != "salary" && income.mode != "allowance" && income.mode != "mixed") ||
        !income.salary_day) {
        return;
    }
    const std::string key = economy_month_key("salary", persona_id);
    if (day_of_month < due_day_of(*income.salary_day) || store.meta().get_meta(key) == month) {
        return;
    }
    const std::int64_t amount =
        drawn_amount(income.salary_amount.first * 100, income.salary_amount.second * 100, u2);
    if (amount > 0) {
        const bool allowance = income.mode == "allowance";
        const std::string_view category = allowance ? "allowance" : "salary";
        const std::string_view note = allowance ? "这个月的生活费到账" : "工资到账了";
        auto booked =
            store.money().apply_ledger_entry(persona_id, "in", category, amount, note, std::nullopt);
        if (!booked) {
            // The month stays open, so the income is booked on the next daily run.
            spdlog::warn("[economy] {} {} 分入账失败，明日重试：{}", category, amount,
                         booked.error().message);
            return;
        }
        util::warn_if_failed(store.events().add_event(persona_id, "economy_in", note, booked->entry_id, 2),
                             "[economy] 入账事件没记上");
    }
    util::warn_if_failed(store.meta().set_meta(key, month), "[economy] 收入月份没存上");
}

std::optional<std::string> month_summary_text(std::int64_t last, std::int64_t before) {
    if (last < kSummaryFloorCents) {
        return std::nullopt;
    }
    const std::string words = character::amount_in_words(last);
    if (before == 0) {
        return fmt::format("上个月开张了，一共进账{}，都是自己一笔一笔画出来的。", words);
    }
    if (before > 0 && last >= 2 * before) {
        return fmt::format("上个月进项明显厚了一截（{}），比前个月宽裕不少。", words);
    }
    if (before > 0 && last > before) {
        return fmt::format("上个月进项比前个月又多了一点（{}）。", words);
    }
    return std::nullopt;
}

void take_stock_of_month(storage::Store& store, std::string_view persona_id, const util::CalendarDate& today,
                         const std::string& month, std::vector<std::string>& money_notes) {
    const std::string key = economy_month_key("moneynote", persona_id);
    if (store.meta().get_meta(key) == month) {
        return;
    }
    util::warn_if_failed(store.meta().set_meta(key, month), "[economy] 月度小结月份没存上");
    auto month_start = [](std::int32_t year, int month_index) {
        while (month_index < 1) {
            month_index += 12;
            --year;
        }
        return util::month_start_secs(year, static_cast<unsigned>(month_index)).value_or(0);
    };
    const int m = static_cast<int>(today.month);
    const std::int64_t this_start = month_start(today.year, m);
    const std::int64_t last_start = month_start(today.year, m - 1);
    const std::int64_t before_start = month_start(today.year, m - 2);
    const std::int64_t last = store.money().ledger_sum(persona_id, "in", last_start, this_start).value_or(0);
    const std::int64_t before =
        store.money().ledger_sum(persona_id, "in", before_start, last_start).value_or(0);
    auto summary = month_summary_text(last, before);
    if (!summary) {
        return;
    }
    util::warn_if_failed(store.events().add_event(persona_id, "economy_in", *summary, std::nullopt, 1),
                         "[economy] 月度小结事件没记上");
    spdlog::info("[economy] 月度收入小结：{}", *summary);
    money_notes.push_back(std::move(*summary));
}

}  // namespace

std::string economy_day_key(std::string_view persona_id) {
    return fmt::format("economy_day_{}", persona_id);
}

std::string economy_month_key(std::string_view kind, std::string_view persona_id) {
    return fmt::format("economy_{}_{}", kind, persona_id);
}

void economy_day_step(storage::Store& store, const character::Persona& persona, std::int64_t now,
                      const ExpressionOutlet& outlet) {
    if (!persona.economic_profile) {
        return;
    }
    const character::EconomicProfile& profile = *persona.economic_profile;
    const double u1 = util::random_unit();
    const double u2 = util::random_unit();
    if (!store.money().get_balance(persona.id)) {
        return;
    }
    const auto today = util::local_date(now);
    if (!today) {
        return;
    }
    const std::string day = util::date_string(*today);
    const std::string day_key = economy_day_key(persona.id);
    if (store.meta().get_meta(day_key) == day) {
        return;
    }
    // Marked first: a run that fails half way is not repeated today.
    util::warn_if_failed(store.meta().set_meta(day_key, day), "[economy] 今日记账标记没存上");

    std::vector<std::string> money_notes;
    settle_final_payments(store, persona.id, now, money_notes);
    pay_yesterdays_sundries(store, persona.id, profile.expense, now, u1);
    const std::string month = day.substr(0, 7);
    pay_rent(store, persona.id, profile.expense, month, today->day);
    book_income(store, persona.id, profile.income, month, today->day, u2);
    take_stock_of_month(store, persona.id, *today, month, money_notes);
    for (auto& text : money_notes) {
        tell(outlet.money_moment, std::move(text));
    }
}

}  // namespace orvane::life
