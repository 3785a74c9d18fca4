// spend, take_commission and update_work: her own money moves only through
// these and the life loop. spend quotes first and pays on a second call;
// take_commission registers a piece and books its deposit; update_work moves
// a piece on and, when a commissioned piece is done, sets its final payment
// a few days ahead (the life loop pays it).

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "character/economy.h"
#include "character/illness.h"
#include "storage/records/money.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_money.h"
#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/redact.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::tools {

namespace {

using character::SpendCategory;

std::int64_t wall_now() {
    return std::max<std::int64_t>(util::now_secs(), 0);
}

// Halves away from zero, as the money rules round.
std::int64_t round_half_away(double value) {
    return static_cast<std::int64_t>(std::round(value));
}

// --- spend ---

struct SpendArgs {
    std::string item;
    std::string category;
    bool confirm = false;
};

constexpr std::string_view kSpendDescription =
    "花钱买东西，分两步，系统会从你的账户里真的扣钱。第一次调用只报价：系统把价格和付完之后卡里还剩多少摆到你"
    "面前，"
    "就像付款码举到你眼前；确定要买，再调一次并带上 "
    "confirm=true，这时才真扣款。看到金额改了主意，就停在第一步：不"
    "确认就不扣钱，也不用解释。只有卡里的钱不够时，第一步会直接告诉你买不了。付完（或确认之前）系统会把账户上"
    "的事实"
    "摆给你（比如房租快够不着了），怎么安排是你自己的事。";

class SpendTool final : public TypedTool<SpendArgs> {
public:
    std::string_view name() const override { return "spend"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["item"] = typed_property(
            "string", "要买什么：一件简短的东西或一件事（例：新的数位板、给 TA 的围巾、周六的烧烤）");
        auto category = typed_property("string",
                                       "花销类别：tea=奶茶咖啡，meal=吃饭，clothes=衣服，device="
                                       "数码设备，travel=出行旅游，gift=礼物人情，"
                                       "misc=其他");
        category["enum"] = {"tea", "meal", "clothes", "device", "travel", "gift", "misc"};
        properties["category"] = std::move(category);
        properties["confirm"] = typed_property("boolean",
                                               "付款确认：第一次调用不填（只看报价和剩余）；要买就再调一次并"
                                               "设 confirm=true，这时才真扣款，价格按第一次"
                                               "报价");
        return function_entry(name(), kSpendDescription,
                              object_schema(std::move(properties), {"item", "category"}));
    }

protected:
    util::Result<SpendArgs, std::string> parse(const nlohmann::json& arguments) const override {
        SpendArgs args;
        args.item = trimmed_text_arg(arguments, "item");
        args.category = text_arg(arguments, "category").value_or("misc");
        if (arguments.is_object() && arguments.contains("confirm") && arguments["confirm"].is_boolean()) {
            args.confirm = arguments["confirm"].get<bool>();
        }
        if (args.item.empty()) {
            return std::unexpected("spend: item is empty");
        }
        if (!character::parse_spend_category(args.category)) {
            return std::unexpected("spend: unknown category");
        }
        return args;
    }

    ToolResult run(const SpendArgs& args, const ToolContext& context, RoundEffects&) const override {
        auto category = character::parse_spend_category(args.category);
        if (!category) {
            return std::unexpected("内部错误：spend 类目非法");
        }
        const double u = util::random_unit();
        const auto& profile = context.persona.economic_profile;
        if (!profile) {
            return ToolOutcome{"你没有需要自己打理的钱，这次就不买了。", std::nullopt};
        }
        storage::Store& store = *context.store;
        const std::string& persona_id = context.persona.id;
        character::ensure_account(store, persona_id, *profile);
        const std::string item(util::trim_white_space(args.item));
        if (item.empty()) {
            return ToolOutcome{"想买的东西没说清楚，这次没买。", std::nullopt};
        }
        const std::int64_t now = wall_now();
        auto quote = [&] {
            const std::int64_t balance = store.money().get_balance(persona_id).value_or(0);
            return character::quote_purchase(store, persona_id, profile->expense.rent,
                                             profile->expense.daily_base, item, u, *category, balance, now);
        };
        if (!args.confirm) {
            return ToolOutcome{quote(), std::nullopt};
        }
        // Taking the quote out under its lock is what makes two racing
        // confirmations pay once: the second finds none and re-quotes.
        auto pending = character::take_confirmable_quote(persona_id, *category, now);
        if (!pending) {
            return ToolOutcome{"（刚才没有在等你确认的付款，先看新报价。）\n" + quote(), std::nullopt};
        }
        auto balance =
            character::spend_money(store, persona_id, character::spend_ledger_category(pending->category),
                                   pending->price_cents, fmt::format("买了{}", pending->item), 0);
        if (!balance) {
            return ToolOutcome{fmt::format("这次没买成「{}」：卡里的钱不够，差得远。", pending->item),
                               std::nullopt};
        }
        std::string text =
            fmt::format("买好了「{}」，花了{}元，卡里还剩{}元。", pending->item,
                        character::yuan_text(pending->price_cents), character::yuan_text(*balance));
        if (auto reminder = character::rent_reminder_text(store, persona_id, profile->expense.rent,
                                                          profile->expense.daily_base, *balance, now)) {
            text += "\n" + *reminder;
        }
        return ToolOutcome{std::move(text), std::nullopt};
    }
};

// --- take_commission ---

struct TakeCommissionArgs {
    std::string project;
};

constexpr std::string_view kTakeCommissionDescription =
    "接一个新的约稿（自由职业接单）：谈妥了一单新活，就调用它；系统登记这件作品，定金自己会到账，尾款交稿后再"
    "结算。"
    "项目名就是这件作品的简短标题。接不接由你判断：手上活太多、价钱太低、甲方要求离谱——遇到这些情况，不调用就"
    "是了"
    "。";

// The total price of a commission: a squared draw over the range, so that
// prices near its low end come more often, in whole multiples of 10 cents.
std::int64_t commission_total_cents(std::pair<std::int64_t, std::int64_t> range_yuan, double u) {
    const std::int64_t lo = range_yuan.first * 100;
    const std::int64_t hi = range_yuan.second * 100;
    if (hi <= lo) {
        return std::max<std::int64_t>(lo, 0);
    }
    double v = std::min(u, 1.0);
    v = std::min(v * v, 1.0);
    const double raw = v * static_cast<double>(hi - lo) + static_cast<double>(lo);
    return round_half_away(raw / 10.0) * 10;
}

std::int64_t commission_deposit_cents(std::int64_t total, double deposit_rate) {
    const double rate = std::isfinite(deposit_rate) ? std::clamp(deposit_rate, 0.0, 1.0) : 0.0;
    return std::clamp<std::int64_t>(round_half_away(rate * static_cast<double>(total)), 0, total);
}

class TakeCommissionTool final : public TypedTool<TakeCommissionArgs> {
public:
    std::string_view name() const override { return "take_commission"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["project"] =
            typed_property("string", "作品或项目的名字，例如：角色立绘、头图、水彩婚礼请柬");
        return function_entry(name(), kTakeCommissionDescription,
                              object_schema(std::move(properties), {"project"}));
    }

protected:
    util::Result<TakeCommissionArgs, std::string> parse(const nlohmann::json& arguments) const override {
        TakeCommissionArgs args{trimmed_text_arg(arguments, "project")};
        if (args.project.empty()) {
            return std::unexpected("take_commission: project is empty");
        }
        return args;
    }

    ToolResult run(const TakeCommissionArgs& args, const ToolContext& context, RoundEffects&) const override {
        const double u = util::random_unit();
        const auto& profile = context.persona.economic_profile;
        if (!profile) {
            return ToolOutcome{"你手上没有接单这条路，这单接不了。", std::nullopt};
        }
        if (profile->income.mode != "commission" && profile->income.mode != "mixed") {
            return ToolOutcome{"你的收入不走接单，这单接不了。", std::nullopt};
        }
        const std::string project(util::trim_white_space(args.project));
        if (project.empty()) {
            return ToolOutcome{"项目名没说清，这单没登记成。", std::nullopt};
        }
        // A deposit books onto her account: open it first, as a purchase does.
        character::ensure_account(*context.store, context.persona.id, *profile);
        const std::int64_t total = commission_total_cents(profile->income.commission_range, u);
        const std::int64_t deposit = commission_deposit_cents(total, profile->income.deposit_rate);
        const std::int64_t now = wall_now();
        storage::NewWork work{context.persona.id, project, "sketching", "", total - deposit, now};
        const std::string note = fmt::format("《{}》接下了，定金到账", project);
        auto booked =
            context.store->money().insert_work_with_deposit(work, "commission_deposit", deposit, note);
        if (!booked) {
            spdlog::warn("[economy] {} 接单登记失败: {}", context.persona.id, booked.error().message);
            return ToolOutcome{"这单没接成（记账失败）。", std::nullopt};
        }
        if (auto event = context.store->events().add_event(context.persona.id, "economy_in", note,
                                                           booked->ledger_entry_id, 1);
            !event) {
            spdlog::warn("[economy] {} 定金事件没记上: {}", context.persona.id, event.error().message);
        }
        return ToolOutcome{
            fmt::format("《{}》接下了（编号 {}）：定金已经到账，交稿后尾款再结算。之后进度变化用 "
                        "update_work 更新；画完了 status 填 done，尾款会开始走流程。",
                        project, booked->work_id),
            std::nullopt};
    }
};

// --- update_work ---

struct UpdateWorkArgs {
    std::optional<std::int64_t> work_id;
    std::string status;
    std::string blocker;
};

constexpr std::string_view kUpdateWorkDescription =
    "更新手上作品的进度（画到哪了、卡在哪、画完了）。作品有进展、卡住了或者终于画完，都如实更新，这样之后聊天"
    "里一提到"
    "这幅画，或者你答应画好了发给 TA 看时，说的话都跟着真实进度走，不会露馅。商稿 status=done "
    "之后，尾款就开始走流程"
    "。";

bool is_work_status(std::string_view status) {
    return status == "done" || status == "gifted" || status == "refining" || status == "sketching";
}

class UpdateWorkTool final : public TypedTool<UpdateWorkArgs> {
public:
    std::string_view name() const override { return "update_work"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["work_id"] =
            typed_property("integer", "哪一件作品，填工具结果里给过的编号；不填就是最近在做的那件");
        auto status = typed_property("string", "sketching=起稿中，refining=细化中，done=画完并交付");
        status["enum"] = {"sketching", "refining", "done"};
        properties["status"] = std::move(status);
        properties["blocker"] =
            typed_property("string", "现在卡在哪（例如：百叶窗透进来的光还没调对）；没卡住就不填");
        return function_entry(name(), kUpdateWorkDescription,
                              object_schema(std::move(properties), {"status"}));
    }

protected:
    util::Result<UpdateWorkArgs, std::string> parse(const nlohmann::json& arguments) const override {
        UpdateWorkArgs args;
        args.work_id = int64_arg(arguments, "work_id");
        args.status = trimmed_text_arg(arguments, "status");
        args.blocker = trimmed_text_arg(arguments, "blocker");
        if (args.status.empty()) {
            return std::unexpected("update_work: status is empty");
        }
        return args;
    }

    ToolResult run(const UpdateWorkArgs& args, const ToolContext& context, RoundEffects&) const override {
        storage::Store& store = *context.store;
        const std::string& persona_id = context.persona.id;
        auto find_piece = [&]() -> std::optional<storage::Work> {
            if (args.work_id) {
                auto work = store.money().get_work(*args.work_id);
                if (!work || !*work || (*work)->persona_id != persona_id) {
                    return std::nullopt;
                }
                return **work;
            }
            auto work = store.money().current_work(persona_id);
            return work ? *work : std::nullopt;
        };
        const std::optional<storage::Work> before = find_piece();
        const bool was_done = before && before->status == "done";
        const double u = util::random_unit();
        const std::string status(util::trim_white_space(args.status));

        const std::string text = update_piece(find_piece(), status, args, context, u);

        if (status == "done" && !was_done && before) {
            finish_piece(*before, context);
        }
        return ToolOutcome{text, std::nullopt};
    }

private:
    static std::string update_piece(const std::optional<storage::Work>& target, const std::string& status,
                                    const UpdateWorkArgs& args, const ToolContext& context, double u) {
        storage::Store& store = *context.store;
        if (!target) {
            return "现在手上没有登记中的作品。要接单先用 take_commission 登记。";
        }
        if (!is_work_status(status)) {
            return "status 不对，没更新成。";
        }
        const std::string blocker(util::trim_white_space(args.blocker));
        if (auto updated = store.money().update_work_progress(target->id, status, blocker, wall_now());
            !updated) {
            spdlog::warn("[economy] 作品 {} 进度没存上: {}", target->id, updated.error().message);
            return "进度没更新成（存库失败）。";
        }
        if (status == "done" && target->pending_final_cents >= 1 && !target->final_due_at) {
            const std::int64_t days = round_half_away(3.0 + 7.0 * std::min(u, 1.0));
            if (auto set = store.money().set_work_final_payment(target->id, target->pending_final_cents,
                                                                util::now_secs() + days * 86400);
                !set) {
                spdlog::warn("[economy] 作品 {} 尾款日期没存上: {}", target->id, set.error().message);
            }
        }
        std::string note;
        if (status == "done") {
            note = fmt::format("《{}》画完交付了", target->name);
        } else if (!blocker.empty()) {
            note = fmt::format("《{}》还在磨，卡在{}", target->name, util::utf8_prefix(blocker, 24));
        } else {
            note = fmt::format("《{}》推进了", target->name);
        }
        if (auto event = store.events().add_event(context.persona.id, "work_progress", note, target->id, 0);
            !event) {
            spdlog::warn("[economy] 作品 {} 进度事件没记上: {}", target->id, event.error().message);
        }
        if (status == "done" && target->pending_final_cents >= 1) {
            return fmt::format("《{}》标记为完成（编号 {}），尾款开始走流程，几天后到账。", target->name,
                               target->id);
        }
        if (status == "done") {
            return fmt::format("《{}》画完了（编号 {}）。", target->name, target->id);
        }
        return fmt::format("《{}》的进度更新好了（编号 {}）。", target->name, target->id);
    }

    // Runs only for the call that moved the piece to "done".
    static void finish_piece(const storage::Work& before, const ToolContext& context) {
        storage::Store& store = *context.store;
        auto now_stored = store.money().get_work(before.id);
        if (!now_stored || !*now_stored || (*now_stored)->status != "done") {
            return;
        }
        if (context.app.work_finished) {
            context.app.work_finished(fmt::format("《{}》画完交付了", before.name));
            spdlog::info("[expr] 交稿事件已投递 {}", util::redact_for_log(before.name));
        }
        const std::string today = util::local_date_string(util::now_secs());
        if (character::push_through_illness(store, context.persona.id, today)) {
            spdlog::info("[illness] {} 带病交付 {}，硬撑代价入账", context.persona.id,
                         util::redact_for_log(before.name));
        }
    }
};

}  // namespace

std::unique_ptr<ModelTool> make_spend_tool() {
    return std::make_unique<SpendTool>();
}
std::unique_ptr<ModelTool> make_take_commission_tool() {
    return std::make_unique<TakeCommissionTool>();
}
std::unique_ptr<ModelTool> make_update_work_tool() {
    return std::make_unique<UpdateWorkTool>();
}

}  // namespace orvane::tools
