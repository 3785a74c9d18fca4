// check_balance and check_ledger: she looks her money up like someone
// opening a banking app, and is told to speak of it only roughly.

#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "character/economy.h"
#include "storage/store.h"
#include "storage/store_money.h"
#include "tools/catalog.h"
#include "tools/query_tool.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::tools {

namespace {

constexpr std::string_view kNoAccountText = "你还没看过自己的账，心里没数。";

// Cents to whole yuan, rounded toward minus infinity.
std::int64_t floor_yuan(std::int64_t cents) {
    std::int64_t yuan = cents / 100;
    if (cents % 100 != 0 && cents < 0) {
        --yuan;
    }
    return yuan;
}

std::string_view comfort_word(std::int64_t balance, const character::EconomicProfile& profile) {
    const std::int64_t lower = profile.traits.reserve_floor * 100;
    const std::int64_t upper =
        (profile.traits.reserve_floor + 2 * (profile.expense.rent + profile.expense.subscriptions_monthly)) *
        100;
    if (balance < lower) {
        return "手头是紧的";
    }
    if (balance > upper) {
        return "还算宽裕";
    }
    return "不好不坏";
}

class CheckBalanceTool final : public QueryTool {
public:
    std::string_view name() const override { return "check_balance"; }

    std::optional<QueryReply> answer(const nlohmann::json&, const QueryContext& context) const override {
        spdlog::info("[economy] {} 查余额", logged_persona_name(context.persona));
        const auto& profile = context.persona.economic_profile;
        if (!profile) {
            return QueryReply{"你没有需要打理的钱，谈不上查余额。", std::nullopt};
        }
        auto balance = context.store.money().get_balance(context.persona.id);
        if (!balance) {
            return QueryReply{std::string(kNoAccountText), std::nullopt};
        }
        const std::int64_t shown = floor_yuan(*balance) / 100 * 100;
        return QueryReply{fmt::format("手机银行余额约 {} 元（{}）。跟人说的时候说个大概就好。", shown,
                                      comfort_word(*balance, *profile)),
                          std::nullopt};
    }

    nlohmann::ordered_json catalog_entry() const override {
        return function_entry(name(),
                              "瞄一眼手机银行的余额（只给一个大概的数）。大额开销之前（买设备、出远门、请客或"
                              "者送钱）拿不准钱够不够，或者 "
                              "TA "
                              "直接问你有多少钱的时候用；奶茶、一顿饭这种日常小钱别查——真人不会为了一杯奶茶打"
                              "开手机银行。别把精确数"
                              "字挂在嘴上，像真人一样说个大概。",
                              object_schema(nlohmann::ordered_json::object(), {}));
    }
};

class CheckLedgerTool final : public QueryTool {
public:
    std::string_view name() const override { return "check_ledger"; }

    std::optional<QueryReply> answer(const nlohmann::json&, const QueryContext& context) const override {
        spdlog::info("[economy] {} 查流水", logged_persona_name(context.persona));
        if (!context.persona.economic_profile) {
            return QueryReply{"你没有需要打理的钱，谈不上翻流水。", std::nullopt};
        }
        if (!context.store.money().get_balance(context.persona.id)) {
            return QueryReply{std::string(kNoAccountText), std::nullopt};
        }
        auto entries = context.store.money().recent_ledger(context.persona.id, 12);
        if (!entries || entries->empty()) {
            return QueryReply{"账上还没动静，流水是空的。", std::nullopt};
        }
        std::vector<std::string> lines;
        for (auto entry = entries->rbegin(); entry != entries->rend(); ++entry) {
            std::string date;
            if (auto day = util::local_date(entry->created_at)) {
                date = fmt::format("{}/{}", day->month, day->day);
            }
            const std::string_view note = util::trim_white_space(entry->note);
            lines.push_back(
                fmt::format("{}\u3000{}\u3000{}{}元（余{}）", date, note.empty() ? entry->category : note,
                            entry->direction == "in" ? "+" : "-", character::yuan_text(entry->amount_cents),
                            character::yuan_text(entry->balance_after)));
        }
        return QueryReply{
            fmt::format("你翻开手机银行看了眼最近的流水：\n{}\n（跟 TA 说的时候讲个大概就行。）",
                        fmt::join(lines, "\n")),
            std::nullopt};
    }

    nlohmann::ordered_json catalog_entry() const override {
        return function_entry(
            name(),
            "翻一翻手机银行最近的流水（最近十来笔，每笔有时间、金额和当时的余额）。TA "
            "问你最近钱花哪了、让你对对账，或者"
            "你自己想不起最近买过什么、想回顾这个月的开销时用；跟 TA 说的时候还是讲个大概，别一笔笔念出来。",
            object_schema(nlohmann::ordered_json::object(), {}));
    }
};

}  // namespace

std::unique_ptr<QueryTool> make_check_balance_tool() {
    return std::make_unique<CheckBalanceTool>();
}
std::unique_ptr<QueryTool> make_check_ledger_tool() {
    return std::make_unique<CheckLedgerTool>();
}

}  // namespace orvane::tools
