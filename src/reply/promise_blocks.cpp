#include "reply/promise_blocks.h"

#include <fmt/format.h>

#include <algorithm>

#include "reply/promise_line.h"
#include "storage/store.h"
#include "storage/store_goals.h"
#include "storage/store_promises.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

constexpr std::int64_t kDay = 86'400;

constexpr std::string_view kPromiseAdviceChat =
    "当你和朋友约好某个时间由你去做某件事（比如「晚上八点提醒我喝水」「今晚把画发你」「明天给我拍张自拍」"
    "「下周三催我交稿」「生日那天零点祝我生日快乐」「圣诞节给我说句话」「到点给我发个红包」），就调用 "
    "set_timer 把它记下来。到点时系统会把你叫回来真的去做（需要时你可以用拍照、朋友圈、红包或纸条工具，"
    "做完再把结果发给 TA），所以你不用自己盯着时间。有实际产出的约定也要记。只记你真打算兑现的具体时间，"
    "随口一提的不记。\n"
    "trigger 只接受三种标准格式：`HH:MM`（24 小时制，指今天或明天的这个点）、ISO `YYYY-MM-DDTHH:MM`"
    "（其他日子、月份或年份都用它；跨年必须写年份）、相对时间 `Nm` / `Nh` / `Nd`。「早上」「傍晚」"
    "「明天」「下周三」「年底」这类说法，由你按真实时间自己换算成标准格式；自然语言时间不会被记录。"
    "时间含糊（「晚上」「回头」「下次」）就先在聊天里问清楚，确认了再记；对方没回就不记。最远只能记到 "
    "2 年后。约定只能是陪伴、提醒、一起做点什么，或你能在聊天、朋友圈、纸条里交付的东西：你们之间没有"
    "现实里的地点，所以别约在某个地方见面。\n"
    "【硬规则·先记后应】这一轮里只要你准备答应任何带具体时间的事（「好」「行」「到点给你」「晚上发你」"
    "「明天拍给你」「下周提醒你」「生日给你」「等我」「记着了」「不会忘」之类），必须先调用 set_timer，"
    "等工具回复「约定已记下」之后，下一轮才可以说答应的话；成功之前，文字里不许承诺、不许打包票。"
    "格式被拒或工具失败（包括超过 2 年）时，老实告诉 TA 没记上，用标准格式重新记，或者问一个明确的时间，"
    "别先答应下来。";

constexpr std::string_view kPromiseAdviceOther =
    "这些是你答应过朋友、到点会做的事。还没到点的约定不要主动提、不要催、不要说『我正在准备/还没到时间』；"
    "到点系统会自动让你兑现。";

constexpr std::string_view kGoalAdviceChat =
    "TA 提到今天的进度时，自然地接上，并调用 goal_checkin 把这一天记下来（谁做的就记谁；同一天再记一次会"
    "覆盖，不会多算一天）。TA 明确说已经完成了、或者不想继续了，先问一句确认，再用 goal_status 改状态。"
    "TA 想改规则或时间（重新商量）时，别直接说「行」：先用 goal_status 把旧目标设为 dropped，再用 "
    "set_goal 建立新的约定，两步都记上了才答应，并告诉 TA 连续天数要重新开始算。TA 要你出计划时，你提出"
    "方案，等 TA 同意了再记下来。说好一起坚持的事，别让 TA 一个人扛。";

constexpr std::string_view kGoalAdviceOther =
    "这些是你们正在一起进行的事。打卡到点系统会提醒你陪 TA；主动提起时像同伴一样自然带一句，别催促、"
    "别汇报机制、别把连续天数当 KPI 念。";

std::string month_day(const std::tm& tm) {
    return fmt::format("{:02}月{:02}日", tm.tm_mon + 1, tm.tm_mday);
}

void append_list(std::string& text, std::string_view heading, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        return;
    }
    text += '\n';
    text += heading;
    for (const auto& line : lines) {
        text += "\n- ";
        text += line;
    }
}

std::string who_text(std::string_view who) {
    if (who == "user") {
        return "TA 完成";
    }
    if (who == "character") {
        return "你完成";
    }
    return "你们都完成";
}

}  // namespace

PromiseLists promise_lists(const PersonaContextInput& input) {
    PromiseLists lists;
    storage::Store& store = *input.store;
    if (auto upcoming = store.promises().upcoming_promises(input.persona->id, kPendingPromiseLimit)) {
        for (const auto& promise : *upcoming) {
            auto& target = promise.trigger_at - input.now > kNearPromiseSecs ? lists.far : lists.near;
            target.push_back(format_promise_line(input.now, promise));
        }
    }
    lists.kept = kept_promise_lines(input.persona->id, store);
    return lists;
}

std::vector<std::string> kept_promise_lines(std::string_view persona_id, storage::Store& store) {
    std::vector<std::string> lines;
    auto fired = store.promises().recently_fired_promises(persona_id, kNearPromiseSecs, kKeptPromiseLimit);
    if (!fired) {
        return lines;
    }
    for (const auto& promise : *fired) {
        const auto tm = util::local_tm(promise.fired_at);
        const std::string when =
            tm ? fmt::format("{} {:02}:{:02}", month_day(*tm), tm->tm_hour, tm->tm_min) : std::string("近日");
        lines.push_back(fmt::format("{} 已兑现：{}", when, promise.text));
    }
    return lines;
}

std::string append_promises_block(const PersonaContextInput& input, std::string text) {
    const PromiseLists lists = promise_lists(input);
    std::string pending;
    if (!lists.near.empty() || !lists.far.empty()) {
        pending =
            "\n\n你现在记着的、还没到点的约定（到点系统会自动替你兑现，你不需要守着时间；朋友提起时自然接上，"
            "别重复记录）：";
        append_list(pending, "[近期 7 天内]", lists.near);
        append_list(pending, "[更远的约定，别忘]", lists.far);
    }
    std::string kept;
    if (!lists.kept.empty()) {
        kept =
            "\n最近你已经兑现过的约定（说到做到，TA 都收到了；**别把做完的事再答应一遍**，TA "
            "提起时自然接上就好）：\n- ";
        for (std::size_t i = 0; i < lists.kept.size(); ++i) {
            if (i > 0) {
                kept += "\n- ";
            }
            kept += lists.kept[i];
        }
    }
    text += "\n\n【约定与承诺】";
    text += input.scene == ContextScene::Chat ? kPromiseAdviceChat : kPromiseAdviceOther;
    text += pending;
    text += kept;
    return text;
}

std::vector<std::string> goal_lines(const PersonaContextInput& input) {
    std::vector<std::string> lines;
    storage::Store& store = *input.store;
    auto goals = store.goals().active_goals(input.persona->id);
    if (!goals || goals->empty()) {
        return lines;
    }
    auto today = util::local_date(input.now);
    if (!today) {
        today = util::local_date(util::now_secs());
    }
    const std::string today_text = today ? util::date_string(*today) : std::string();
    const auto yesterday = today ? util::add_days(*today, -1) : std::nullopt;
    const std::string yesterday_text = yesterday ? util::date_string(*yesterday) : std::string();
    const auto week_ago = today ? util::add_days(*today, -7) : std::nullopt;
    const std::string since_text = week_ago ? util::date_string(*week_ago) : std::string();

    for (const auto& goal : *goals) {
        std::string line = fmt::format("- 《{}》", goal.title);
        if (goal.target_at) {
            if (const auto target = util::local_tm(*goal.target_at)) {
                const std::int64_t days = std::max<std::int64_t>(*goal.target_at - input.now, 0) / kDay + 1;
                line += fmt::format("，节点 {}（还有 {} 天）", month_day(*target), days);
            }
        }
        if (goal.checkin_min >= 0) {
            line +=
                fmt::format("，说好每天 {:02}:{:02} 一起打卡", goal.checkin_min / 60, goal.checkin_min % 60);
            int streak = 0;
            if (today) {
                if (auto counted = store.goals().goal_streak(goal.id, *today)) {
                    streak = *counted;
                }
            }
            line += streak >= 1 ? fmt::format("，已连续 {} 天", streak) : std::string("，还没打过第一次卡");
            auto checkins = store.goals().goal_checkins_since(goal.id, since_text);
            if (checkins && !checkins->empty()) {
                const auto& latest = checkins->front();
                const std::string day = !today_text.empty() && latest.day == today_text ? std::string("今天")
                                        : !yesterday_text.empty() && latest.day == yesterday_text
                                            ? std::string("昨天")
                                            : latest.day;
                const std::string content = latest.content.empty() ? std::string() : "：" + latest.content;
                line += fmt::format("（最近一次：{}，{}{}）", day, who_text(latest.who), content);
            }
        }
        if (!goal.note.empty()) {
            line += fmt::format("。约定：{}", util::clip_text(goal.note, kGoalNoteChars));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string append_goals_block(const PersonaContextInput& input, std::string text) {
    const std::vector<std::string> lines = goal_lines(input);
    if (lines.empty()) {
        return text;
    }
    text += "\n\n【你们的共同目标】\n这些是你们俩说好一起坚持的事（进度和天数系统都替你们记着）：\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += lines[i];
    }
    text += "\n\n";
    text += input.scene == ContextScene::Chat ? kGoalAdviceChat : kGoalAdviceOther;
    return text;
}

}  // namespace orvane::reply
