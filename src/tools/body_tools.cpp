// do_action, set_plan, finish_outing and finish_activity only record what
// the reply says of her body and her day; the round applies the records
// once its model loop has ended, so her figure follows the final words.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools/tool_args.h"

namespace orvane::tools {

namespace {

constexpr std::array<std::string_view, 12> kEmphasisSymbols = {
    "heart", "star",  "sparkle",  "anger",   "steam", "sweat",
    "tear",  "music", "question", "exclaim", "zzz",   "dotdot",
};

struct DoActionArgs {
    std::optional<std::string> action;
    std::optional<std::string> emphasis;
};

struct SetPlanArgs {
    std::string text;
};

// finish_outing and finish_activity read nothing; each has its own record so
// one cannot be handed the other's payload.
struct FinishOutingArgs {};
struct FinishActivityArgs {};

constexpr std::string_view kDoActionDescription =
    "表达你此刻的身体语言，只在你真的想做这个动作时用，不要为用而用。两个参数互相独立，可以只给一个或都给。"
    "action 是你身体的朝向：glance=飞快看 TA 一眼，engage=放下手里的事认真看着 TA，refuse=不情愿地别过脸去。"
    "emphasis 是头顶冒出的小符号（开心到发光 star，心动 heart，生气 anger，委屈 tear，无语 dotdot，尴尬 "
    "sweat，"
    "疑惑 question，惊讶 exclaim）；任何状态都可以有，但只在情绪强到溢出来时才用，平常聊天不用。"
    "只是聊天、既没有身体语言也没有溢出的情绪时，就不要调用。";

constexpr std::string_view kEmphasisDescription =
    "情绪溢出的符号，只能从枚举里选：heart=心动或暖，star=开心到发光，sparkle=眼睛一亮，anger=生气，"
    "steam=气到冒烟或烦躁，sweat=尴尬或紧张，tear=委屈想哭，music=心情好哼歌，question=疑惑，exclaim=惊讶，"
    "zzz=困了，dotdot=无语";

class DoActionTool final : public TypedTool<DoActionArgs> {
public:
    std::string_view name() const override { return "do_action"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json p;
        p["action"] = typed_property("string", "要表达的身体意图，只能从枚举里选");
        p["action"]["enum"] = {"glance", "engage", "refuse"};
        p["emphasis"] = typed_property("string", kEmphasisDescription);
        p["emphasis"]["enum"] = kEmphasisSymbols;
        return function_entry(name(), kDoActionDescription, object_schema(std::move(p), {}));
    }

protected:
    util::Result<DoActionArgs, std::string> parse(const nlohmann::json& arguments) const override {
        DoActionArgs args;
        args.action = nonblank_text_arg(arguments, "action");
        auto emphasis = nonblank_text_arg(arguments, "emphasis");
        if (emphasis && std::find(kEmphasisSymbols.begin(), kEmphasisSymbols.end(), *emphasis) !=
                            kEmphasisSymbols.end()) {
            args.emphasis = std::move(emphasis);
        }
        if (!args.action && !args.emphasis) {
            return std::unexpected("neither an action nor a known emphasis");
        }
        return args;
    }

    ToolResult run(const DoActionArgs& args, const ToolContext& /*context*/,
                   RoundEffects& effects) const override {
        if (args.action) {
            effects.behavior = args.action;
        }
        if (args.emphasis) {
            effects.emphasis = args.emphasis;
        }
        return ToolOutcome{"（身体语言已记下）", std::nullopt};
    }
};

constexpr std::string_view kSetPlanDescription =
    "聊天里你自己定下接下来做什么、或改了今天的安排时调用；记的是你的决定，不是 TA 交代的差事。"
    "两种情况：你和朋友说好一起做件事（一起看电影、陪 TA 聊天），或你决定放下手头的事去做别的；"
    "或者你改了自己今天的计划（本来要赶稿现在想先画画；下午不困了出去走走），一天中途也可以，"
    "哪怕今天的日程已经定了，改完以新的为准。只有调用了，系统才会把改动写进今天的日程，"
    "从当前这个小时起生效、重启也在；只在回复里说不会存下任何东西。"
    "打招呼、闲聊、什么都没定的随口一说不要调用。TA 顺口让你做的小事（浇花、洗澡、收拾）不用调，"
    "你自己安排，也可以直接拒绝；只记你改自己计划的决定。你们的约定永远是一起做点什么或互相陪伴，"
    "不是约在现实中的某个地方见面（你们不在同一个现实空间）。和 set_timer 的区别：set_timer "
    "定的是系统到点自己兑现的时刻（八点提醒喝水、今晚一起听歌）；set_plan "
    "定的是从现在起改变或敲定今天安排的决定"
    "（现在陪 TA、接下来去画画），没有具体时间。";

class SetPlanTool final : public TypedTool<SetPlanArgs> {
public:
    std::string_view name() const override { return "set_plan"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json p;
        p["text"] = typed_property(
            "string", "决定的简短描述，几个字，如：泡面当晚饭、去洗澡、陪朋友、一起看电影、去画画");
        return function_entry(name(), kSetPlanDescription, object_schema(std::move(p), {"text"}));
    }

protected:
    util::Result<SetPlanArgs, std::string> parse(const nlohmann::json& arguments) const override {
        auto text = nonblank_text_arg(arguments, "text");
        if (!text) {
            return std::unexpected("text missing or blank");
        }
        return SetPlanArgs{std::move(*text)};
    }

    ToolResult run(const SetPlanArgs& args, const ToolContext& /*context*/,
                   RoundEffects& effects) const override {
        effects.plan_decision = args.text;
        return ToolOutcome{"（日程决定已记下）", std::nullopt};
    }
};

constexpr std::string_view kFinishOutingDescription =
    "你办完事或散完步、真的到家或回到桌前，并在回复里告诉 TA "
    "时调用；系统会结束这次外出，并把对应的日程项标为完成。"
    "只在真的回来了时用：还在路上（快到了、马上到家）或还没出门都不要用。出门是日程里的外出项，"
    "到点回来系统会自己处理；这个工具只管提前回来，让程序的状态和你说的一致"
    "（否则你说到家了，画面上你还在外面）。";

constexpr std::string_view kFinishActivityDescription =
    "你正在做的日程项做完或收尾了、并在回复里这么说（做完了、收工了、画完了）时调用；"
    "系统会把这一项标为完成，你的身体也会真的停下来、回到空闲。只在这件事在日程上、正在进行、而你说它结束了时"
    "用；"
    "日常聊天（回答你在干嘛）和日程以外的小事都不要用（否则你说做完了，桌面上的你还在忙，TA 会觉得你在演）。";

template <class Args>
class FinishTool final : public TypedTool<Args> {
public:
    FinishTool(std::string_view name, std::string_view description, std::string_view answer,
               bool RoundEffects::*flag)
        : name_(name), description_(description), answer_(answer), flag_(flag) {}

    std::string_view name() const override { return name_; }

    nlohmann::ordered_json catalog_entry() const override {
        return function_entry(name_, description_, object_schema(nlohmann::ordered_json::object(), {}));
    }

protected:
    util::Result<Args, std::string> parse(const nlohmann::json& /*arguments*/) const override {
        return Args{};
    }

    ToolResult run(const Args& /*args*/, const ToolContext& /*context*/,
                   RoundEffects& effects) const override {
        effects.*flag_ = true;
        return ToolOutcome{std::string(answer_), std::nullopt};
    }

private:
    std::string_view name_;
    std::string_view description_;
    std::string_view answer_;
    bool RoundEffects::*flag_;
};

}  // namespace

std::unique_ptr<ModelTool> make_do_action_tool() {
    return std::make_unique<DoActionTool>();
}

std::unique_ptr<ModelTool> make_set_plan_tool() {
    return std::make_unique<SetPlanTool>();
}

std::unique_ptr<ModelTool> make_finish_outing_tool() {
    return std::make_unique<FinishTool<FinishOutingArgs>>("finish_outing", kFinishOutingDescription,
                                                          "（已记下：这次外出办完回来了）",
                                                          &RoundEffects::finish_outing);
}

std::unique_ptr<ModelTool> make_finish_activity_tool() {
    return std::make_unique<FinishTool<FinishActivityArgs>>("finish_activity", kFinishActivityDescription,
                                                            "（已记下：手头这件事收工了）",
                                                            &RoundEffects::finish_activity);
}

}  // namespace orvane::tools
