// set_goal, goal_checkin and goal_status: the goals she and the user pursue
// together. set_goal stores the goal and up to three reminders tied to it;
// goal_checkin keeps one row per goal, day and who; goal_status ends a goal
// together with its pending reminders.

#include <array>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "storage/records/goals.h"
#include "storage/store.h"
#include "storage/store_goals.h"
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

constexpr std::int64_t kMaxActiveGoals = 5;
constexpr std::size_t kMaxTitleBytes = 120;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A goal that is the user's own battle ("一起考研") with no rhythm she could share.
bool is_users_own_battle(std::string_view title) {
    static constexpr std::array<std::string_view, 6> kBattles = {"考研",       "高考", "考公",
                                                                 "公务员考试", "创业", "考编"};
    static constexpr std::array<std::string_view, 23> kRhythm = {
        "每天", "每日", "每晚", "每周", "小时", "个小时", "分钟", "点半", "点", "次", "天",
        "早起", "早睡", "戒",   "背",   "学",   "刷",     "读",   "练",   "跑", "走", "步"};
    if (!contains(title, "一起")) {
        return false;
    }
    bool battle = false;
    for (auto word : kBattles) {
        battle = battle || contains(title, word);
    }
    if (!battle) {
        return false;
    }
    for (auto word : kRhythm) {
        if (!word.empty() && contains(title, word)) {
            return false;
        }
    }
    return true;
}

std::optional<int> small_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 2 || !util::is_digit_string(digits)) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// "H:M" with one or two digits each, hour 0 to 23, minute 0 to 59.
std::optional<int> clock_minutes(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto hour = small_number(text.substr(0, colon));
    auto minute = small_number(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    return *hour * 60 + *minute;
}

// "YYYY-MM-DD" exactly, as a date.
std::optional<util::CalendarDate> iso_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    util::CalendarDate date{std::stoi(std::string(text.substr(0, 4))),
                            static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2)))),
                            static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))))};
    if (!date.is_valid()) {
        return std::nullopt;
    }
    return date;
}

std::optional<int> local_minute_of_day(std::int64_t t) {
    tzset();
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) {
        return std::nullopt;
    }
    return tm.tm_hour * 60 + tm.tm_min;
}

std::string format_clock_minutes(int minutes) {
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

// Today at that local clock time when it lies after now, else tomorrow.
std::optional<std::int64_t> next_checkin_time(int minutes, std::int64_t now) {
    auto today = util::local_date(now);
    if (!today) {
        return std::nullopt;
    }
    auto at = util::earliest_local_time(*today, minutes / 60, minutes % 60, 0);
    if (at && *at > now) {
        return at;
    }
    auto tomorrow = util::next_day(*today);
    if (!tomorrow) {
        return std::nullopt;
    }
    return util::earliest_local_time(*tomorrow, minutes / 60, minutes % 60, 0);
}

// --- set_goal ---

struct SetGoalArgs {
    std::string title;
    std::string note;
    std::string kind;
    std::string target;
    std::string checkin;
    std::string start;
    std::string end;
    std::string fallback;
};

constexpr std::string_view kSetGoalDescription =
    "你和 TA 约定一起坚持一个目标时调用（例：一起准备考研、一起学英语每天打卡、今晚一起通宵）。和 set_timer "
    "不同：set_timer 是你一个人答应到点做一件事，set_goal "
    "是你们一起追的目标，有节奏（每天打卡）或节点（考试那天、"
    "截止日）；立下以后，系统每天提醒你陪 TA 打卡，帮你们记着进度、连续天数和倒计时。参数简述：title "
    "是目标名，一个"
    "短语；note 是你们说好的具体玩法（什么算打卡、什么时候、互相盯什么）；target 是节点日 "
    "YYYY-MM-DD，有才填；"
    "checkin 是每日打卡时刻 HH:MM，只给每天节奏的目标填；start、end 是一次性一起做的事的开始和收尾，写法同 "
    "set_timer 的 trigger；几种可以按需组合。\n"
    "硬规则·先记再答应：说「好」之前必须先调 "
    "set_goal，工具回了「目标已立下」，下一轮才能答应；没记下（玩法缺了、"
    "时间没认出来）就照实说，请 TA 说清楚。硬规则·改约定：改玩法或时间也要先记——先用 goal_status "
    "放下旧目标，再"
    "用新玩法调 "
    "set_goal，两步都成功了才能答应；不调工具就回「行」是空头承诺，不许。硬规则·方案没被接受前不记："
    "TA 让你出个计划时，先把完整玩法讲出来，TA 同意了再调 set_goal，然后复述最终玩法。\n"
    "目标只能是陪伴、监督或一起做某件事（你们不在同一个地方，不能约一起去图书馆）；只说哪天一起做点什么、没有"
    "节奏"
    "也没有时间的，不记。分量不对等的目标：TA "
    "想「一起考研」「一起创业」时，改写成时间和习惯上对称的约定（「一起每"
    "天学 N 小时」，N 从 TA 的话里取，写进 note；「一起每天各自推进自己的项目 N "
    "小时」）；你自己的目标（画稿、作品集"
    "）另立，绝不替 TA 认领 TA 自己的仗。fallback 是断网兜底话：只要填了 checkin 或 start "
    "就必须有，用你的口吻写一句"
    "报到，到点万一联系不上你，系统会替你原样发给 TA。";

class SetGoalTool final : public TypedTool<SetGoalArgs> {
public:
    std::string_view name() const override { return "set_goal"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["title"] = typed_property(
            "string", "目标名，一个短语（例：「一起考研」「一起学英语」「今晚一起通宵赶稿」）");
        properties["note"] = typed_property("string",
                                            "你们说好的玩法：什么算完成、什么时候做什么、怎么互相监督（例：「"
                                            "每晚 9-11 点各自刷题，到点互相汇报」），"
                                            "大白话写");
        auto kind = typed_property(
            "string", "exam=备考，language=学语言，work=截止日或项目，custom=其他；拿不准就 custom");
        kind["enum"] = {"exam", "language", "work", "custom"};
        properties["kind"] = std::move(kind);
        properties["target"] = typed_property(
            "string", "节点日（考试日、截止日），YYYY-MM-DD（例 2026-12-19）；没有节点的目标不填");
        properties["checkin"] = typed_property(
            "string", "每日打卡时刻，24 小时制 HH:MM（例 21:00）；只给每天节奏的目标填，到点系统会提醒你");
        properties["start"] = typed_property(
            "string",
            "一次性一起做的事的开始时间（例：今晚 22:00），写法同 set_timer 的 trigger（22:00、"
            "2026-12-25T22:00、30m）");
        properties["end"] = typed_property("string",
                                           "一次性活动的收尾时间（例：第二天早上 6:00），写法同 "
                                           "start；到点会提醒你收尾：劝 TA 休息、道晚安");
        properties["fallback"] = typed_property("string",
                                                "断网兜底话：到点那一刻万一联系不上你（网络或服务故障），系统"
                                                "把这句原样发给 TA，当作你到场；你口吻的一句"
                                                "问候加一句问话（例：「8点半啦，我坐到画桌跟前了，你那边开工"
                                                "没？」），只说你到场，不写进度——进度你事先"
                                                "不可能知道。填了 checkin 或 start 时必填");
        return function_entry(name(), kSetGoalDescription,
                              object_schema(std::move(properties), {"title", "note"}));
    }

protected:
    util::Result<SetGoalArgs, std::string> parse(const nlohmann::json& arguments) const override {
        SetGoalArgs args;
        args.title = trimmed_text_arg(arguments, "title");
        args.note = trimmed_text_arg(arguments, "note");
        auto kind = text_arg(arguments, "kind");
        args.kind = kind ? std::string(util::trim_white_space(*kind)) : "custom";
        args.target = trimmed_text_arg(arguments, "target");
        args.checkin = trimmed_text_arg(arguments, "checkin");
        args.start = trimmed_text_arg(arguments, "start");
        args.end = trimmed_text_arg(arguments, "end");
        args.fallback = trimmed_text_arg(arguments, "fallback");
        if (args.note.empty() || args.title.empty() || args.title.size() > kMaxTitleBytes) {
            return std::unexpected("set_goal: title or note missing, or title too long");
        }
        return args;
    }

    ToolResult run(const SetGoalArgs& args, const ToolContext& context, RoundEffects&) const override {
        const std::int64_t now = util::now_secs();
        const auto answer = [](std::string text) { return ToolOutcome{std::move(text), std::nullopt}; };
        if (is_users_own_battle(args.title)) {
            return answer(
                fmt::format("「{}」是 TA 自己的战场，你替 TA "
                            "记不了这张卷子（一起考研到最后你进不了考场）。这条没记下——TA "
                            "想立「一起 X」，就改写成你们能对称做到的约定再记（「一起考研」→「一起每天学 4 "
                            "小时」，每天学多久从 TA 的话里推；「一起创业」→「一起每天专注 N "
                            "小时」）；你自己的目标另立（画稿/作品集这些你自己的事）。改好再来。",
                            args.title));
        }
        std::optional<std::int64_t> target_at;
        if (!args.target.empty()) {
            if (auto date = iso_date(args.target)) {
                target_at = util::earliest_local_time(*date, 12, 0, 0);
            } else {
                target_at = util::parse_datetime(args.target, now);
            }
            if (!target_at) {
                return answer(fmt::format(
                    "目标节点「{}」没识别出来——写成 YYYY-MM-DD（如 2026-12-19）。这条没记下，改好再来。",
                    args.target));
            }
        }
        std::optional<int> checkin_min;
        if (!args.checkin.empty()) {
            checkin_min = clock_minutes(args.checkin);
            if (!checkin_min) {
                if (auto at = util::parse_datetime(args.checkin, now)) {
                    checkin_min = local_minute_of_day(*at);
                }
            }
            if (!checkin_min) {
                return answer(
                    fmt::format("打卡时刻「{}」没识别出来——写成 HH:MM（如 21:00）。这条没记下，改好再来。",
                                args.checkin));
            }
        }
        std::optional<std::int64_t> start_at;
        if (!args.start.empty()) {
            start_at = util::parse_datetime(args.start, now);
            if (!start_at) {
                return answer(
                    fmt::format("开工时间「{}」格式不对（只收 HH:MM 24 小时制 / ISO YYYY-MM-DDTHH:MM / "
                                "Nm·Nh·Nd 相对偏移，写法同 set_timer）。这条没记下。",
                                args.start));
            }
            if (*start_at <= now) {
                return answer("开工时间已经过了——约的是从现在开始往后的时间，这条没记下。");
            }
        }
        std::optional<std::int64_t> end_at;
        if (!args.end.empty()) {
            end_at = util::parse_datetime(args.end, now);
            if (!end_at) {
                return answer(
                    fmt::format("收尾时间「{}」格式不对（只收 HH:MM 24 小时制 / ISO YYYY-MM-DDTHH:MM / "
                                "Nm·Nh·Nd 相对偏移）。这条没记下。",
                                args.end));
            }
            if (*end_at <= now) {
                return answer("收尾时间已经过了——这条没记下。");
            }
        }
        if ((checkin_min || start_at) && args.fallback.empty()) {
            return answer(
                "还差一句断网兜底话（fallback）：万一到点那一刻你连不上脑子，系统会把这句原样发给 "
                "TA，当作你到场。用你的口吻写一句报到+问 TA "
                "的话（「到点啦，我在画桌跟前坐下了，你那边开工没？」）——只说你到场，别写具体进度。这条没记下"
                "，补上再来。");
        }

        storage::Goal goal;
        goal.persona_id = context.persona.id;
        goal.title = args.title;
        goal.kind = args.kind;
        goal.note = args.note;
        goal.target_at = target_at;
        goal.checkin_min = checkin_min.value_or(-1);
        goal.created_at = now;
        auto inserted = context.store->goals().insert_goal_capped(goal, kMaxActiveGoals);
        if (!inserted || !*inserted) {
            if (!inserted) {
                spdlog::warn("[goal] 目标没存上: {}", inserted.error().message);
            }
            return answer(
                "现在进行中的目标已经够多了——先陪 TA 把手头的做完，或者放下一个再立新的；这条没记下。");
        }
        const std::int64_t goal_id = **inserted;

        std::vector<std::string> lines{fmt::format("目标《{}》已立下", args.title)};
        if (checkin_min) {
            if (auto first = next_checkin_time(*checkin_min, now)) {
                const std::string clock = format_clock_minutes(*checkin_min);
                auto stored = context.store->promises().add_goal_promise(
                    context.persona.id, *first,
                    fmt::format("和 TA 说好每天 {} 一起打卡：《{}》", clock, args.title),
                    fmt::format("共同目标《{}》的每日打卡提醒（系统派生）。玩法：{}。到点自然开口陪 TA "
                                "打卡——先说说你自己今天做到没有（说的永远是你自己真做的事，画稿/"
                                "作品集这类你自己的事业轴上的进"
                                "度，不是嘴上应付的「我也学了」；没做到也照实说，像同伴交底，不是监工点名），"
                                "再顺口问问 TA；TA "
                                "回了进度或你自己完成了，调 goal_checkin "
                                "记上（who=user/character/both）；如果今天已经打过卡，就别再催。TA "
                                "正处在受挫窗口或大节点前后（上下文里有这类标注的话），这条提醒让位成纯陪伴语"
                                "气——只陪着、接住，"
                                "别催打卡、别提进度。非交付型承诺，别调拍照/红包这类交付工具。",
                                args.title, args.note),
                    "daily", goal_id, args.fallback);
                if (stored) {
                    lines.push_back(
                        fmt::format("每天 {} 你们会互相打卡（到点系统提醒你，不用你守着时间）", clock));
                } else {
                    spdlog::warn("[goal] 派生每日打卡承诺失败: {}", stored.error().message);
                }
            }
        }
        if (start_at) {
            auto stored = context.store->promises().add_goal_promise(
                context.persona.id, *start_at, fmt::format("和 TA 说好这个点开始一起《{}》", args.title),
                fmt::format("共同目标《{}》的开工提醒（一次性）。玩法：{}。到点自然开口开工、陪 TA "
                            "一起做（你自己的安排也切过去），期间可以主动搭话、聊聊进度；非交付型承诺，别调交"
                            "付工具。",
                            args.title, args.note),
                "", goal_id, args.fallback);
            if (stored) {
                lines.emplace_back("开工时间到点系统会提醒你");
            } else {
                spdlog::warn("[goal] 派生开工承诺失败: {}", stored.error().message);
            }
        }
        if (end_at) {
            auto stored = context.store->promises().add_goal_promise(
                context.persona.id, *end_at, fmt::format("和 TA 说好的《{}》到点收尾", args.title),
                fmt::format("共同目标《{}》的收尾提醒（一次性）。玩法：{}。到点如果 TA "
                            "还在熬/还在做，自然劝一句早点休息、道个晚安；顺手调 goal_checkin "
                            "给这次活动记一笔（who=both）再收尾。",
                            args.title, args.note),
                "", goal_id, "");
            if (stored) {
                lines.emplace_back("收尾时间到点系统会提醒你");
            } else {
                spdlog::warn("[goal] 派生收尾承诺失败: {}", stored.error().message);
            }
        }
        if (target_at) {
            const std::int64_t left = std::max<std::int64_t>(*target_at - now, 0);
            lines.push_back(fmt::format("节点是 {}（还有 {} 天）", util::local_date_string(*target_at),
                                        (left + 86'399) / 86'400));
        }
        lines.emplace_back("想调整或不继续了，跟 TA 说一声就行");
        return answer(fmt::format("{}。", fmt::join(lines, "；")));
    }
};

// --- goal_checkin ---

struct GoalCheckinArgs {
    std::string goal;
    std::string who;
    std::string content;
};

constexpr std::string_view kGoalCheckinDescription =
    "记下共同目标今天的打卡。TA "
    "汇报了当天的进度（背了多少词、刷了几道题、跑完了步），或者你自己完成了当天的部分，"
    "或者一次性的一起做的事（通宵）结束了要记一笔，就调它。谁完成就记谁：user 是 TA，character 是你，both "
    "是你们俩"
    "。同一天同一个人再调一次会覆盖内容（TA 又多背了几个词），不会把这一天算两次。没在目标上有进展的闲聊、TA "
    "明天的打算，都不用它。";

class GoalCheckinTool final : public TypedTool<GoalCheckinArgs> {
public:
    std::string_view name() const override { return "goal_checkin"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["goal"] = typed_property(
            "string", "哪个目标：目标编号（数字）或目标名（例「一起考研」），就是上下文里《》里写的那个");
        auto who =
            typed_property("string", "今天谁完成了：user 只有 TA，character 只有你，both 你们俩都完成");
        who["enum"] = {"user", "character", "both"};
        properties["who"] = std::move(who);
        properties["content"] = typed_property(
            "string",
            "实际做了什么，大白话（例「背了 80 个词」「刷完一套真题」）；没细节就写「完成了当天任务」");
        return function_entry(name(), kGoalCheckinDescription,
                              object_schema(std::move(properties), {"goal", "who"}));
    }

protected:
    util::Result<GoalCheckinArgs, std::string> parse(const nlohmann::json& arguments) const override {
        GoalCheckinArgs args;
        args.goal = trimmed_text_arg(arguments, "goal");
        auto who = text_arg(arguments, "who");
        args.who = who ? std::string(util::trim_white_space(*who)) : "both";
        args.content = trimmed_text_arg(arguments, "content");
        if (args.goal.empty() || (args.who != "user" && args.who != "character" && args.who != "both")) {
            return std::unexpected("goal_checkin: goal missing or who unknown");
        }
        return args;
    }

    ToolResult run(const GoalCheckinArgs& args, const ToolContext& context, RoundEffects&) const override {
        storage::Store& store = *context.store;
        const std::int64_t now = util::now_secs();
        const std::string today = util::local_date_string(now);
        auto found = store.goals().find_active_goal(context.persona.id, args.goal);
        if (!found || !*found) {
            auto active = store.goals().active_goals(context.persona.id);
            if (!active || active->empty()) {
                return ToolOutcome{"你们现在没有进行中的共同目标，这条没记下。", std::nullopt};
            }
            std::vector<std::string> titles;
            for (const auto& goal : *active) {
                titles.push_back(fmt::format("《{}》", goal.title));
            }
            return ToolOutcome{
                fmt::format("没找到「{}」这个目标。现在进行中的有：{}。", args.goal, fmt::join(titles, "、")),
                std::nullopt};
        }
        const storage::Goal& goal = **found;
        if (auto recorded = store.goals().record_goal_checkin(goal.id, context.persona.id, today, args.who,
                                                              args.content, now);
            !recorded) {
            return std::unexpected(fmt::format("打卡没记上：{}", recorded.error().message));
        }
        int streak = 0;
        if (auto day = util::local_date(now)) {
            auto counted = store.goals().goal_streak(goal.id, *day);
            streak = counted ? *counted : 0;
        }
        const std::string_view who = args.who == "both"        ? "你们都完成"
                                     : args.who == "character" ? "你完成"
                                                               : "TA 完成";
        return ToolOutcome{fmt::format("记下了：《{}》今天打卡（{}，{}）——已经连续 {} 天。", goal.title, who,
                                       args.content.empty() ? "完成了当天任务" : args.content, streak),
                           std::nullopt};
    }
};

// --- goal_status ---

struct GoalStatusArgs {
    std::string goal;
    std::string status;
};

constexpr std::string_view kGoalStatusDescription =
    "推进一个共同目标的状态。TA 明确说完成了、考完了、结束了，status 填 done；TA "
    "明确说不继续了、算了、放弃，填 "
    "dropped。之后相关的每日打卡提醒会自动撤掉。改玩法或时间（「以后改早上八点开工」「打卡挪到十点」）不是放"
    "弃："
    "正确做法分两步，先放下旧目标（提醒随之撤掉），紧接着用新玩法调 "
    "set_goal，两个工具都成功返回后，下一轮才能说「"
    "行/"
    "就这么定了」；一步或两步都没做，就不许答应，照实说「我这就把咱们的约定改过来」，记好再答应。只是漏了一天"
    "、"
    "或者赌气说的话，都不是调它的理由；拿不准 TA 是不是当真，先问。";

class GoalStatusTool final : public TypedTool<GoalStatusArgs> {
public:
    std::string_view name() const override { return "goal_status"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["goal"] = typed_property("string", "哪个目标：目标编号（数字）或目标名");
        auto status =
            typed_property("string", "done：完成了（考完了、做完了）；dropped：放下了（TA 明确不继续了）");
        status["enum"] = {"done", "dropped"};
        properties["status"] = std::move(status);
        return function_entry(name(), kGoalStatusDescription,
                              object_schema(std::move(properties), {"goal", "status"}));
    }

protected:
    util::Result<GoalStatusArgs, std::string> parse(const nlohmann::json& arguments) const override {
        GoalStatusArgs args{trimmed_text_arg(arguments, "goal"), trimmed_text_arg(arguments, "status")};
        if (args.goal.empty() || (args.status != "done" && args.status != "dropped")) {
            return std::unexpected("goal_status: goal missing or status unknown");
        }
        return args;
    }

    ToolResult run(const GoalStatusArgs& args, const ToolContext& context, RoundEffects&) const override {
        auto found = context.store->goals().find_active_goal(context.persona.id, args.goal);
        if (!found || !*found) {
            return ToolOutcome{fmt::format("没找到「{}」这个目标，状态没改。", args.goal), std::nullopt};
        }
        const storage::Goal& goal = **found;
        if (auto ended = context.store->goals().end_goal(goal.id, args.status, util::now_secs()); !ended) {
            return std::unexpected(fmt::format("状态没改成：{}", ended.error().message));
        }
        return ToolOutcome{fmt::format("已把《{}》{}，相关的每日提醒也一并撤了。", goal.title,
                                       args.status == "done" ? "记成完成" : "放下"),
                           std::nullopt};
    }
};

}  // namespace

std::unique_ptr<ModelTool> make_set_goal_tool() {
    return std::make_unique<SetGoalTool>();
}
std::unique_ptr<ModelTool> make_goal_checkin_tool() {
    return std::make_unique<GoalCheckinTool>();
}
std::unique_ptr<ModelTool> make_goal_status_tool() {
    return std::make_unique<GoalStatusTool>();
}

}  // namespace orvane::tools
