#include "character/economy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "storage/records/money.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::character {

namespace {

struct CategoryRow {
    SpendCategory category;
    std::string_view word;
    std::string_view ledger;
    std::int64_t base;
    std::int64_t span;
};

constexpr std::array<CategoryRow, 7> kCategories{{
    {SpendCategory::Tea, "tea", "tea", 1'200, 1'300},
    {SpendCategory::Meal, "meal", "meal", 1'500, 3'000},
    {SpendCategory::Clothes, "clothes", "clothes", 20'000, 60'000},
    {SpendCategory::Device, "device", "device", 300'000, 500'000},
    {SpendCategory::Travel, "travel", "travel", 80'000, 220'000},
    {SpendCategory::Gift, "gift", "gift_out", 5'000, 45'000},
    {SpendCategory::Misc, "misc", "daily_misc", 1'000, 11'000},
}};

const CategoryRow& row_of(SpendCategory category) {
    return kCategories[static_cast<std::size_t>(category)];
}

constexpr std::int64_t kQuoteMaxAgeSecs = 600;

std::mutex& quotes_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::map<std::string, PendingQuote, std::less<>>& quotes() {
    static auto* map = new std::map<std::string, PendingQuote, std::less<>>;
    return *map;
}

void put_pending_quote(std::string_view persona_id, PendingQuote quote) {
    std::lock_guard lock(quotes_mutex());
    quotes().insert_or_assign(std::string(persona_id), std::move(quote));
}

constexpr std::array<std::string_view, 10> kNumerals{"零", "一", "二", "三", "四",
                                                     "五", "六", "七", "八", "九"};

std::int64_t floor_yuan(std::int64_t cents) {
    std::int64_t yuan = cents / 100;
    if (cents % 100 != 0 && cents < 0) {
        --yuan;
    }
    return yuan;
}

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(int year, unsigned month) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap(year)) {
        return 29;
    }
    return kDays[(month - 1) % 12];
}

}  // namespace

std::string_view spend_category_word(SpendCategory category) {
    return row_of(category).word;
}

std::string_view spend_ledger_category(SpendCategory category) {
    return row_of(category).ledger;
}

std::int64_t spend_price_base(SpendCategory category) {
    return row_of(category).base;
}

std::int64_t spend_price_span(SpendCategory category) {
    return row_of(category).span;
}

std::optional<SpendCategory> parse_spend_category(std::string_view text) {
    const std::string_view word = util::trim_white_space(text);
    for (const auto& row : kCategories) {
        if (row.word == word) {
            return row.category;
        }
    }
    return std::nullopt;
}

void ensure_account(storage::Store& store, std::string_view persona_id, const EconomicProfile& profile) {
    std::int64_t start_cents = 0;
    if (__builtin_mul_overflow(profile.start_balance, std::int64_t{100}, &start_cents)) {
        return;
    }
    util::warn_if_failed(store.money().open_account(persona_id, start_cents),
                         "[economy] open_account 账户没开上");
}

std::optional<std::int64_t> spend_money(storage::Store& store, std::string_view persona_id,
                                        std::string_view category, std::int64_t amount_cents,
                                        std::string_view note, std::int16_t mood_delta) {
    auto booking = store.money().spend_if_covered(persona_id, category, amount_cents, note);
    if (!booking || !*booking) {
        return std::nullopt;
    }
    util::warn_if_failed(
        store.events().add_event(persona_id, "economy_out", note, (*booking)->entry_id, mood_delta),
        "[economy] add_event 事件没记上");
    return (*booking)->balance_after;
}

std::optional<PendingQuote> take_confirmable_quote(std::string_view persona_id, SpendCategory category,
                                                   std::int64_t now) {
    std::optional<PendingQuote> quote;
    {
        std::lock_guard lock(quotes_mutex());
        auto it = quotes().find(persona_id);
        if (it == quotes().end()) {
            return std::nullopt;
        }
        quote = std::move(it->second);
        quotes().erase(it);
    }
    if (quote->category != category || now - quote->quoted_at > kQuoteMaxAgeSecs) {
        return std::nullopt;
    }
    return quote;
}

std::int64_t quote_price_cents(SpendCategory category, double factor) {
    if (std::isnan(factor)) {
        return 0;
    }
    const double f = std::clamp(factor, 0.0, 1.0);
    const auto& row = row_of(category);
    const double raw = static_cast<double>(row.base) + static_cast<double>(row.span) * f;
    return static_cast<std::int64_t>(std::round(raw / 10.0)) * 10;
}

std::string yuan_text(std::int64_t cents) {
    if (cents % 100 == 0) {
        return std::to_string(cents / 100);
    }
    return fmt::format("{:.1f}", static_cast<double>(cents) / 100.0);
}

std::string quote_purchase(storage::Store& store, std::string_view persona_id, std::int64_t rent_yuan,
                           std::int64_t daily_base_yuan, std::string_view item, double factor,
                           SpendCategory category, std::int64_t balance_cents, std::int64_t now) {
    const std::int64_t price = quote_price_cents(category, factor);
    if (price < 1) {
        return fmt::format("「{}」的报价没算出来，这次没买。", item);
    }
    const std::int64_t left = balance_cents - price;
    if (left < 0) {
        return fmt::format("这次没买成「{}」：卡里的钱不够，差得远。", item);
    }
    put_pending_quote(persona_id, PendingQuote{std::string(item), price, now, category});
    std::string text = fmt::format(
        "「{}」的报价是 {} 元，付完之后卡里还剩 {} 元。\n付款码已经递到你面前：确认要买，就再调一次 spend "
        "并带上 "
        "confirm=true，那时才真扣款；看到金额不想买了，就停在这里——不确认就不扣钱，也不用解释。",
        item, yuan_text(price), yuan_text(left));
    if (auto reminder = rent_reminder_text(store, persona_id, rent_yuan, daily_base_yuan, left, now)) {
        text += "\n";
        text += *reminder;
    }
    return text;
}

std::string rent_paid_meta_key(std::string_view persona_id) {
    return fmt::format("economy_rent_{}", persona_id);
}

std::optional<std::string> rent_reminder_text(storage::Store& store, std::string_view persona_id,
                                              std::int64_t rent_yuan, std::int64_t daily_base_yuan,
                                              std::int64_t balance_after_cents, std::int64_t now) {
    if (balance_after_cents < 1) {
        return std::nullopt;
    }
    const auto today = util::local_date(now);
    if (!today) {
        return std::nullopt;
    }
    const std::string month = fmt::format("{:04}-{:02}", today->year, today->month);
    const bool rent_paid = store.meta().get_meta(rent_paid_meta_key(persona_id)) == month;
    const std::int64_t rent_due = rent_paid ? 0 : rent_yuan * 100;
    const std::int64_t days_left = days_in_month(today->year, today->month) - today->day;
    const std::int64_t food_need = daily_base_yuan * 100 * days_left;
    if (balance_after_cents >= rent_due + food_need) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    if (rent_due >= 1) {
        parts.emplace_back("这个月的房租还没交");
    }
    if (food_need > 0) {
        parts.push_back(fmt::format("到月底还有{}天饭要吃", days_left));
    }
    return fmt::format("还有个事实摆在这：这笔花完，卡里就剩{}；{}，这两样加起来已经盖不住了。",
                       amount_in_words(balance_after_cents), fmt::join(parts, "，"));
}

std::string money_situation_text(storage::Store& store, std::string_view persona_id,
                                 const EconomicProfile& profile, std::int64_t now) {
    const auto balance = store.money().get_balance(persona_id);
    if (!balance) {
        return {};
    }
    std::vector<std::string> lines;

    if (auto due = store.money().works_final_due(std::numeric_limits<std::int64_t>::max())) {
        const storage::Work* earliest = nullptr;
        for (const auto& work : *due) {
            if (work.persona_id != persona_id || !work.final_due_at) {
                continue;
            }
            if (earliest == nullptr || *work.final_due_at < *earliest->final_due_at) {
                earliest = &work;
            }
        }
        if (earliest != nullptr) {
            const std::int64_t diff = *earliest->final_due_at - now;
            const std::int64_t days = diff >= 0 ? diff / 86'400 : -((-diff + 86'399) / 86'400);
            lines.push_back(
                days >= 1
                    ? fmt::format("《{}》交稿了，尾款还在走流程，大概 {} 天后到账。", earliest->name, days)
                    : fmt::format("《{}》的尾款早就该到了还没到，这事让你有点烦。", earliest->name));
        }
    }

    if (auto ledger = store.money().recent_ledger(persona_id, 20)) {
        const storage::LedgerEntry* biggest = nullptr;
        for (const auto& entry : *ledger) {
            if (entry.direction != "out" || entry.category == "rent" || entry.created_at < now - 172'800 ||
                entry.amount_cents < 80'000) {
                continue;
            }
            // Newest first: `>=` lets the older of equal amounts win.
            if (biggest == nullptr || entry.amount_cents >= biggest->amount_cents) {
                biggest = &entry;
            }
        }
        if (biggest != nullptr) {
            const std::string_view note = util::trim_white_space(biggest->note);
            const std::string label =
                note.empty() ? std::string("有笔大开销") : fmt::format("「{}」", util::utf8_prefix(note, 16));
            lines.push_back(fmt::format("{}花掉了 {}，现在手头一下子紧了。", label,
                                        spent_amount_words(biggest->amount_cents)));
        }
    }

    const std::int64_t floor = profile.traits.reserve_floor;
    const auto& expense = profile.expense;
    if (*balance < floor * 50) {
        lines.push_back(fmt::format("卡里就剩{}，这个月过得精打细算，有点心慌。", amount_in_words(*balance)));
    } else if (*balance < floor * 100) {
        lines.push_back(
            fmt::format("手头有点紧，卡里剩{}，得省着点花才撑得到下笔进项。", amount_in_words(*balance)));
    } else if (*balance > (expense.rent + expense.subscriptions_monthly + 15 * expense.daily_base) * 200) {
        lines.emplace_back("最近几笔进项都结清了，手头是近几个月最松的时候。");
    }

    if (lines.empty()) {
        return {};
    }
    return fmt::format("\n\n【手头状况】{}\n（这是你账面的真实状况；钱的事你心里有数，怎么开口是你的事。）",
                       fmt::join(lines, "\n"));
}

std::string amount_in_words(std::int64_t cents) {
    const std::int64_t yuan = floor_yuan(cents);
    if (yuan < 100) {
        return "不到一百块";
    }
    if (yuan < 1'000) {
        return fmt::format("{}百来块", kNumerals[yuan / 100]);
    }
    if (yuan < 10'000) {
        return fmt::format("{}{}", kNumerals[yuan / 1'000], yuan % 1'000 < 500 ? "千来" : "千多");
    }
    if (yuan < 50'000) {
        return yuan % 10'000 < 5'000 ? "万把块" : "万好几";
    }
    return "好几万";
}

std::string_view spent_amount_words(std::int64_t cents) {
    const std::int64_t yuan = floor_yuan(cents);
    if (yuan < 26) {
        return "小几十块";
    }
    if (yuan < 100) {
        return "百来块以内";
    }
    if (yuan < 1'000) {
        return "几百块";
    }
    if (yuan < 3'000) {
        return "两三千";
    }
    if (yuan < 10'000) {
        return "好几千";
    }
    return "上万";
}

}  // namespace orvane::character
