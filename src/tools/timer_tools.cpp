// set_timer, list_timer, cancel_timer and set_condition: promises bound to a
// moment. set_timer only stages its timer; the reply round stores it after
// its model loop. set_condition stores at once. Both resolve their times
// with parse_datetime's three standard forms, nothing else.

#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "storage/records/promises.h"
#include "storage/store.h"
#include "storage/store_promises.h"
#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::tools {

namespace {

constexpr std::string_view kTriggerFormatText =
    "约定的时间格式不对，这条没记下。trigger 只收三种标准格式：① HH:MM 24 小时制（如 20:00、8:30）；② ISO "
    "日期时间 YYYY-MM-DDTHH:MM（如 2026-12-25T21:00，只到日期也行）；③ 相对偏移 Nm/Nh/Nd（如 30m、2h、3d）。"
    "时段词（下午/晚上/凌晨）自己换算成 24 小时制，「明天/下周/年底」按真实日期换算成 ISO。时间问不明确（TA "
    "只说了「晚上」「回头」）就先在聊天里问清具体时间，确认后再记。";

constexpr std::string_view kTooFarText =
    "约定时间超过 2 年了，我没法记那么久——换个近一点的时间，或者写成 ISO 日期（YYYY-MM-DD）";

constexpr std::string_view kTriggerDescription =
    "触发时间，只收三种标准格式，其余一律拒收：HH:MM 24 小时制（今天这个点，已过就顺延到明天；如 "
    "20:00、8:30）；"
    "ISO 8601 的 YYYY-MM-DDTHH:MM 用于别的日子（如 2026-12-25T21:00），只写日期 YYYY-MM-DD 按当天 9:00；"
    "相对偏移 Nm、Nh、Nd（如 30m、2h、3d）。禁止自然语言时间（「八点半」「晚上8点」「明天9点」「下周三」「3天"
    "后」「年底」）。最多 2 年。重复约定填下一次的时间。";

// "，以后每天都算数" / "，以后每周这个时候都会" / "".
std::string_view repeat_suffix(std::string_view repeat) {
    if (repeat == "daily") {
        return "，以后每天都算数";
    }
    if (repeat == "weekly") {
        return "，以后每周这个时候都会";
    }
    return "";
}

std::string_view repeat_mark(std::string_view repeat) {
    if (repeat == "daily") {
        return "，每天";
    }
    if (repeat == "weekly") {
        return "，每周";
    }
    return "";
}

// --- set_timer ---

struct SetTimerArgs {
    std::string text;
    std::string trigger;
    std::string repeat;
};

constexpr std::string_view kSetTimerDescription =
    "记下一条带兑现时间的约定：只要你和 TA 说好在某个确定的时刻做一件事（今晚画一张、八点提醒喝水、明天发自拍"
    "、准点发红包、下周三提醒截止、圣诞节说一句话、明年零点的生日祝福），就用它。到点系统会真的给你一轮去兑现"
    "，"
    "那一轮里你可以调工具、把成果发出去，所以有具体产出的约定也这样记；闲聊、没有确定时间的、你并不打算兑现的"
    "，"
    "都不记。约定只能是陪伴、提醒、一起做某件事，或者能在聊天、朋友圈、纸条里交付的东西；你们不在同一个地方，"
    "不许约见面。最多 2 年以内。\n"
    "硬规则·先查再记、绝不重复：调 set_timer 之前必须先调 list_timer；同一件事（TA "
    "换个说法也算，比如「别忘了」"
    "「说好了哦」「那说定了」）或同一个时间点已经约过，就不许再调 "
    "set_timer，直接回「记着呢」；系统也会拒收重复"
    "的。改时间：先用 cancel_timer（id 从 list_timer 拿）取消旧的，等 TA 确认新时间再记新的。\n"
    "重复约定（「每天 X 点」「以后每晚」「每周 X」）只记一次：trigger 填下一次的时间，repeat 填 daily 或 "
    "weekly，"
    "每次兑现后系统自动续上；每月、工作日这类规则不支持，按一次性记。和 set_plan 不同：set_plan "
    "改的是今天从现在"
    "起的安排，set_timer 是到某个时间点兑现的约定。\n"
    "硬规则·换算时间是你的事：trigger 只收三种标准格式，时段词由你换算成 24 "
    "小时制（上下文里有完整的真实日期和"
    "时间）；TA "
    "的时间说得含糊（「晚上」「回头」「下次」），必须先问清楚，不许猜；问不清就什么都不记、什么都不答应"
    "。\n"
    "硬规则·先记再答应：只要你要答应一件有确定时间的事，这一轮就必须调 "
    "set_timer，等工具回了「约定已记下」，下一"
    "轮才能说好；在那之前正文里不许承诺、打包票、说「不会忘」；记失败了（格式被拒、超过 2 "
    "年、时间不明、重复）就"
    "照实说，请 TA 给个明确的时间。";

class SetTimerTool final : public TypedTool<SetTimerArgs> {
public:
    std::string_view name() const override { return "set_timer"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["text"] = typed_property("string",
                                            "到点时你要说的话或要做的事，用你自己的口吻；到点发给 TA "
                                            "的就是这句（例：「八点啦，该喝水咯～」「说好一"
                                            "起听歌的，我来啦」）");
        properties["trigger"] = typed_property("string", kTriggerDescription);
        auto repeat = typed_property("string",
                                     "只给重复约定用：每天/每晚做的填 daily，每周做的填 "
                                     "weekly；一次性的不填或填 none；每次兑现后自动记下"
                                     "一次；每月、工作日这类规则不支持，按一次性记");
        repeat["enum"] = {"none", "daily", "weekly"};
        properties["repeat"] = std::move(repeat);
        return function_entry(name(), kSetTimerDescription,
                              object_schema(std::move(properties), {"text", "trigger"}));
    }

protected:
    util::Result<SetTimerArgs, std::string> parse(const nlohmann::json& arguments) const override {
        SetTimerArgs args{trimmed_text_arg(arguments, "text"), trimmed_text_arg(arguments, "trigger"),
                          trimmed_text_arg(arguments, "repeat")};
        if (args.text.empty() || args.trigger.empty()) {
            return std::unexpected("set_timer: text or trigger is empty");
        }
        return args;
    }

    ToolResult run(const SetTimerArgs& args, const ToolContext& context,
                   RoundEffects& effects) const override {
        const std::int64_t now = util::now_secs();
        auto trigger_at = util::parse_datetime(args.trigger, now);
        if (!trigger_at) {
            return ToolOutcome{std::string(kTriggerFormatText), std::nullopt};
        }
        if (*trigger_at - now > storage::kPromiseWindowSecs) {
            return ToolOutcome{std::string(kTooFarText), std::nullopt};
        }
        // The store would refuse a time that is not ahead only after the
        // model loop, when the model has already told the user it is kept.
        if (*trigger_at <= now) {
            return ToolOutcome{
                fmt::format("约定时间「{}」已经过去了，这条没记下。换一个从现在往后的时间，确认后再记。",
                            args.trigger),
                std::nullopt};
        }
        if (auto duplicate =
                context.store->promises().find_duplicate_timer(context.persona.id, *trigger_at, args.text)) {
            return ToolOutcome{
                fmt::format("这条没记下：{}——#{}（{}「{}」）。别重复记；TA 是在改时间的话，先调 cancel_timer "
                            "取消那条旧的，再重新记新的。",
                            duplicate->same_minute ? "这个时间点已经有约定了" : "同一件事已经记过了",
                            duplicate->id, util::format_month_day_time(duplicate->trigger_at),
                            duplicate->text),
                std::nullopt};
        }
        const std::string repeat = storage::normalize_repeat(args.repeat);
        effects.timer = StagedTimer{args.text, *trigger_at, repeat};
        return ToolOutcome{
            fmt::format("约定已记下，到点（{}）会兑现{}。", args.trigger, repeat_suffix(repeat)),
            std::nullopt};
    }
};

// --- list_timer ---

struct ListTimerArgs {};

constexpr std::string_view kListTimerDescription =
    "列出你立过、还没到时间的所有约定，每条带 "
    "id、时间、内容和是否重复。这些时候调：（1）答应任何有确定时间的事之"
    "前，看看同一件事或同一个时间点是不是已经约过；（2）TA 提起之前的约定、你想核对时间；（3）TA "
    "想改时间——取消"
    "旧约定要用 id。它只是查询，随时可以调，不算承诺，也不会发任何消息。";

class ListTimerTool final : public TypedTool<ListTimerArgs> {
public:
    std::string_view name() const override { return "list_timer"; }

    nlohmann::ordered_json catalog_entry() const override {
        return function_entry(name(), kListTimerDescription,
                              object_schema(nlohmann::ordered_json::object(), {}));
    }

protected:
    util::Result<ListTimerArgs, std::string> parse(const nlohmann::json&) const override {
        return ListTimerArgs{};
    }

    ToolResult run(const ListTimerArgs&, const ToolContext& context, RoundEffects&) const override {
        auto promises = context.store->promises().upcoming_promises(context.persona.id, 20);
        if (!promises || promises->empty()) {
            if (!promises) {
                spdlog::warn("[promise] 读不出待兑现的约定: {}", promises.error().message);
            }
            return ToolOutcome{"你目前没有任何立过的约定（list 为空），可以放心记新的。", std::nullopt};
        }
        std::string lines;
        for (const auto& promise : *promises) {
            if (!lines.empty()) {
                lines += '\n';
            }
            lines +=
                fmt::format("#{} {}{}「{}」", promise.id, util::format_month_day_time(promise.trigger_at),
                            repeat_mark(promise.repeat), promise.text);
        }
        return ToolOutcome{fmt::format("你立过的约定（共 {} 条）：\n{}", promises->size(), lines),
                           std::nullopt};
    }
};

// --- cancel_timer ---

struct CancelTimerArgs {
    std::int64_t id = 0;
};

constexpr std::string_view kCancelTimerDescription =
    "按 list_timer 给的 id 取消你立过的一条约定。TA 明确说不需要了，或者 TA "
    "确认了新时间时调：先取消旧的，紧接着用 "
    "set_timer 记新时间，两个工具都成功返回后，下一轮才能说「改好了」。只是想放 TA 鸽子、或者拿不准 TA "
    "是不是当真的时候不要调，先在聊天里问清楚。TA 没改也没取消的约定到点照常兑现，你不能自己取消。";

class CancelTimerTool final : public TypedTool<CancelTimerArgs> {
public:
    std::string_view name() const override { return "cancel_timer"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["id"] =
            typed_property("integer", "要取消的约定 id，就是 list_timer 返回的那个数字，不是文字");
        return function_entry(name(), kCancelTimerDescription, object_schema(std::move(properties), {"id"}));
    }

protected:
    util::Result<CancelTimerArgs, std::string> parse(const nlohmann::json& arguments) const override {
        auto id = int64_arg(arguments, "id");
        if (!id || *id < 1) {
            return std::unexpected("cancel_timer: id is not a positive integer");
        }
        return CancelTimerArgs{*id};
    }

    ToolResult run(const CancelTimerArgs& args, const ToolContext& context, RoundEffects&) const override {
        auto promises = context.store->promises().upcoming_promises(context.persona.id, 100);
        const storage::Promise* found = nullptr;
        if (promises) {
            for (const auto& promise : *promises) {
                if (promise.id == args.id) {
                    found = &promise;
                    break;
                }
            }
        }
        if (found == nullptr) {
            return ToolOutcome{
                fmt::format(
                    "没有找到 id={} 的未到期约定（可能已兑现/已取消/不是你的）——先调 list_timer 核对一下。",
                    args.id),
                std::nullopt};
        }
        std::string text =
            fmt::format("已取消约定 #{}（{}「{}」）。改时间的话，紧接着调 set_timer 记新的。", found->id,
                        util::format_month_day_time(found->trigger_at), found->text);
        if (auto cancelled = context.store->promises().cancel_promise(args.id); !cancelled) {
            return std::unexpected(cancelled.error().message);
        }
        return ToolOutcome{std::move(text), std::nullopt};
    }
};

// --- set_condition ---

struct SetConditionArgs {
    std::string text;
    std::string condition;
};

constexpr std::string_view kSetConditionDescription =
    "记一条由事件触发、由你预估出具体时间的约定（以前的 work_done 模式已经撤掉了）。condition 必须写成 "
    "time:<预估时间点>，时间写法和 set_timer 的 trigger 完全一样（如 "
    "5m、30m、1h、13:00、2026-12-25T09:00；时段词"
    "换算成 24 小时制，绝不写「晚上 8 点」）。怎么估：日程上是「12:00 番茄意面」，TA 让你煮好面拍一张，就写 "
    "time:12:30（煮面大约 30 分钟）；TA 下班到家给 TA 发消息，写 time:30m 或 time:19:00（通勤大约 30 "
    "分钟）。估不"
    "出时间就别硬记：用 set_timer 记一个确定的时间，或者照实告诉 TA 没记下。记下以后，到点（30 "
    "秒一次的心跳扫描）"
    "系统会开一轮让你真的兑现（拍照、发朋友圈、发红包等）。硬规则·先记再答应：工具回「约定已记下」之前，正文"
    "里不"
    "许有一个字的承诺。";

class SetConditionTool final : public TypedTool<SetConditionArgs> {
public:
    std::string_view name() const override { return "set_condition"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["text"] = typed_property(
            "string", "到点要兑现的事（例：「拍意面发你」「到点给你发个红包」）；到点的提醒会引用它");
        properties["condition"] = typed_property("string",
                                                 "必须是 time:<预估时间点>；时间只收三种标准写法（HH:MM 24 "
                                                 "小时制、YYYY-MM-DDTHH:MM、Nm、Nh、Nd；例 "
                                                 "time:5m、time:30m、time:13:00、time:2026-12-25T09:"
                                                 "00）；事件的时间由你按日程预估（12:00 开始煮面，就 "
                                                 "12:30；下午三点要交的画，就 15:00）；其他写法，包括单写 "
                                                 "work_done、work_done:N、time: 后面什么都没有，"
                                                 "都会退回让你重写");
        return function_entry(name(), kSetConditionDescription,
                              object_schema(std::move(properties), {"text", "condition"}));
    }

protected:
    util::Result<SetConditionArgs, std::string> parse(const nlohmann::json& arguments) const override {
        SetConditionArgs args{trimmed_text_arg(arguments, "text"), trimmed_text_arg(arguments, "condition")};
        if (args.text.empty() || args.condition.empty()) {
            return std::unexpected("set_condition: text or condition is empty");
        }
        return args;
    }

    ToolResult run(const SetConditionArgs& args, const ToolContext& context, RoundEffects&) const override {
        const auto colon = args.condition.find(':');
        const std::string_view mode =
            colon == std::string::npos
                ? std::string_view()
                : util::trim_white_space(std::string_view(args.condition).substr(0, colon));
        const std::string_view when =
            colon == std::string::npos
                ? std::string_view()
                : util::trim_white_space(std::string_view(args.condition).substr(colon + 1));
        if (mode != "time" || when.empty()) {
            return ToolOutcome{
                fmt::format(
                    "条件「{}」没识别出来，这条约定没记下。现在 set_condition 只接 time:<预估时间点> "
                    "一种格式，时间只收三种标准写法：time:5m / time:30m / time:13:00 / "
                    "time:2026-12-25T09:00（HH:MM 24 小时制、ISO 日期时间、Nm/Nh/Nd "
                    "相对偏移）；时段词自己换算成 24 小时制，别写「晚上 8 "
                    "点」这类自然语言。事件型承诺（煮完面、画完稿、下班到家）靠你自己预估时间，写到 time: "
                    "后面；估不出就别强记，照实跟 TA 说没记下。",
                    args.condition),
                std::nullopt};
        }
        auto trigger_at = util::parse_datetime(when, util::now_secs());
        if (!trigger_at) {
            return std::unexpected(fmt::format(
                "time 模式触发器「{}」格式不对：只收三种标准格式（HH:MM 24 小时制 / Nm·Nh·Nd 相对偏移 / ISO "
                "YYYY-MM-DDTHH:MM），时段词自己换算成 24 小时制。参考 set_timer 的 trigger 参数格式。",
                when));
        }
        auto stored = context.store->promises().add_promise(context.persona.id, *trigger_at, args.text,
                                                            "wechat", "", "none");
        if (!stored) {
            spdlog::info("[promise] set_condition 没记成: {}", stored.error().message);
            return std::unexpected("这条约定没记成（时间已过/超过 2 年）。换个时间。");
        }
        return ToolOutcome{fmt::format("约定已记下（编号 {}，promises 表）：到点（{}）会提醒你兑现「{}」。",
                                       *stored, when, args.text),
                           std::nullopt};
    }
};

}  // namespace

std::unique_ptr<ModelTool> make_set_timer_tool() {
    return std::make_unique<SetTimerTool>();
}
std::unique_ptr<ModelTool> make_list_timer_tool() {
    return std::make_unique<ListTimerTool>();
}
std::unique_ptr<ModelTool> make_cancel_timer_tool() {
    return std::make_unique<CancelTimerTool>();
}
std::unique_ptr<ModelTool> make_set_condition_tool() {
    return std::make_unique<SetConditionTool>();
}

}  // namespace orvane::tools
