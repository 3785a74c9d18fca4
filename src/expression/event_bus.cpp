#include "expression/event_bus.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace orvane::expression {

namespace {

using Kind = ExpressionEventKind;

template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

constexpr std::string_view kMealTimeText =
    "到饭点了，你正要去「{}」。这个点是你想到 TA "
    "的自然时机，一两句、像顺手提起，两种姿态任选：①问一句 TA 吃了没有，提醒别忙得忘了吃；②提议两个人都先停一"
    "停，各自去吃饭。你们不在一处：别把它说成「一起吃饭」的饭约，不说「我做给你吃」「等你一起吃」；TA "
    "没回或者不饿，就放下。";

constexpr std::string_view kWorkingLateText =
    "现在是深夜，TA 还在忙正事（已经约 {} 分钟了）。你今晚是值守的人："
    "你也安安静静做自己的事，可以在嘟囔里说说自己这边；不说教、不问进度、不打断 TA "
    "的节奏，绝不说「我注意到你在忙很久了」这种像在盯着 TA 的话。";

constexpr std::string_view kLateNightCareHint =
    "夜很深了，TA 还没睡（在玩/刷视频）。今晚你最多说**一句**轻关心：「还没睡呀」这个量级，"
    "语气像夜里路过的室友，不是管教；不下命令（不说「快去睡」），不催第二次，不说让人愧疚的话（不说「熬夜对身"
    "体不好」「又熬夜」）；没人回就回去做自己的事，到点自己先去睡（做给 TA 看节奏，不陪着熬）；今晚说过一次就"
    "不再提。";

constexpr std::string_view kAnchorDayText =
    "今天是 TA 的大节点（《{}》的日子——考试/放榜/截止）。接住型：人在、话少——"
    "自然地说一句让 TA 知道你在的话就够了；不问结果、不催、不倒计时、不拿别人比；TA "
    "自己说起结果，就跟着 TA 的情绪走；你自己的事今天放低调些。";

std::string_view drive_feeling(std::string_view drive) {
    if (drive == "social") {
        return "很想找 TA 说说话";
    }
    if (drive == "fun") {
        return "很想找点乐子、做点好玩的事";
    }
    if (drive == "hunger") {
        return "很饿，想吃点东西";
    }
    if (drive == "connection") {
        return "很想要一次更深的联结、聊聊走心的话题";
    }
    return "心里有一股说不清的冲动";
}

std::string describe(const ExpressionEvent& event) {
    return std::visit(
        Overloaded{
            [](const events::TripDeparted& e) { return fmt::format("出发去{}旅游了", e.destination); },
            [](const events::WorkProgress& e) {
                return fmt::format("自己的事{}：{}", work_progress_label(e.kind), e.text);
            },
            [](const events::MoneyMoment& e) {
                return fmt::format("你账上有件事：{}——这种时刻想跟 TA 说一声、甚至小小炫耀一下，都很自然",
                                   e.text);
            },
            [](const events::FrontmostApp& e) { return fmt::format("TA 切到了 {}", e.app); },
            [](const events::EnterFullscreen& e) { return fmt::format("TA 在全屏 {}（勿扰）", e.app); },
            [](const events::ExitFullscreen&) { return std::string("TA 退出了全屏"); },
            [](const events::UserEventDue& e) {
                return fmt::format(
                    "TA "
                    "之前提过的事今天就是日子：{}"
                    "——可以自然问一句进展或结果（像惦记，不像查岗；问过没等到回音就放下）",
                    e.text);
            },
            [](const events::UserProgress& e) {
                return fmt::format(
                    "对照扫描发现：TA 之前「{}」，现在「{}」——之前不敢/一直拖着的事，TA "
                    "真的做了或主动提起来了。站在半路为 TA "
                    "高兴：惊讶、佩服、带点自嘲（「我都快忘了……要是我的话，可真没这勇气」），不许用「你做到了"
                    "」「为你骄傲」这种终点播报腔；说不出真心的对比就 "
                    "stay_silent",
                    e.before, e.now);
            },
            [](const events::GoalTargetDay& e) {
                return fmt::format(
                    "今天是你们共同目标《{}"
                    "》的日子——像同伴一样应援、认真陪伴（结果好坏都在场），可以带上你自己的紧张（「换我今天就"
                    "慌死了」），别站在终点播报",
                    e.title);
            },
            [](const events::GoalStreakBroken& e) {
                return fmt::format(
                    "你们的目标《{}》昨天没打卡（之前已经连续 {} "
                    "天）——温和地提一句就好（「昨天没等到你」），别指责、别施压",
                    e.title, e.streak_days);
            },
            [](const events::MealTime& e) { return fmt::format(fmt::runtime(kMealTimeText), e.activity); },
            [](const events::NightState& e) {
                if (e.working_late) {
                    return fmt::format(fmt::runtime(kWorkingLateText), e.minutes);
                }
                if (e.recreational_late) {
                    return std::string(kLateNightCareHint);
                }
                return std::string("夜深了，TA 那边暂时没什么动静，你也照自己的节奏过今晚。");
            },
            [](const events::ScenarioAnchorDay& e) {
                return fmt::format(fmt::runtime(kAnchorDayText), e.title);
            },
            [](const events::Startup&) { return std::string("应用刚启动"); },
            [](const events::ConcernSilence& e) {
                return fmt::format("TA 之前说{}相关的事（{}），到现在已经 {} 分钟没动静",
                                   e.kind == "health" ? "身体/安全" : "情绪/冷战", e.text, e.minutes);
            },
            [](const events::AmbientTick&) {
                return std::string("（背景心跳：现在可以决定要不要嘟囔一句）");
            },
            [](const events::DriveUrge& e) {
                return fmt::format(
                    "内心涌起一股冲动（{}，强度 {:.2f}）：{}。要不要把它说出来、怎么说，由你决定", e.drive,
                    e.strength, drive_feeling(e.drive));
            },
        },
        event.payload);
}

}  // namespace

double salience_score(const ExpressionEvent& event) {
    double score = 0;
    switch (event.kind()) {
        case Kind::TripDeparted:
        case Kind::ConcernSilence:
            score = 0.9;
            break;
        case Kind::WorkProgress:
            switch (std::get<events::WorkProgress>(event.payload).kind) {
                case WorkProgressKind::Blocker:
                    score = 0.7;
                    break;
                case WorkProgressKind::Progress:
                    score = 0.5;
                    break;
                case WorkProgressKind::Done:
                    score = 0.6;
                    break;
                case WorkProgressKind::SmallWin:
                    score = 0.6;
                    break;
                case WorkProgressKind::Fumble:
                    score = 0.7;
                    break;
            }
            break;
        case Kind::MoneyMoment:
        case Kind::GoalStreakBroken:
        case Kind::MealTime:
            score = 0.6;
            break;
        case Kind::FrontmostApp:
        case Kind::AmbientTick:
            score = 0.2;
            break;
        case Kind::EnterFullscreen:
        case Kind::ExitFullscreen:
            score = 0.1;
            break;
        case Kind::UserEventDue:
        case Kind::GoalTargetDay:
        case Kind::ScenarioAnchorDay:
        case Kind::Startup:
            score = 0.85;
            break;
        case Kind::UserProgress:
            score = 0.7;
            break;
        case Kind::NightState:
            score = 0.55;
            break;
        case Kind::DriveUrge: {
            const double strength = std::get<events::DriveUrge>(event.payload).strength;
            score = std::isfinite(strength) ? std::clamp(strength, 0.0, 1.0) * 0.95 : 0.95;
            break;
        }
    }
    return std::clamp(score, 0.0, 1.0);
}

bool passes_salience(const ExpressionEvent& event) {
    const double score = salience_score(event);
    if (score >= 0.15) {
        return true;
    }
    spdlog::info("[salience] {} score {:.2f} 过低 → 跳过审议", event_kind_name(event.kind()), score);
    return false;
}

std::vector<MaterialItem> describe_events(const std::vector<AgedEvent>& events,
                                          const std::atomic<bool>& in_setback) {
    std::vector<MaterialItem> items;
    for (const auto& aged : events) {
        const Kind kind = aged.event.kind();
        if (kind == Kind::EnterFullscreen || kind == Kind::ExitFullscreen) {
            continue;
        }
        if (in_setback.load()) {
            if (kind == Kind::MoneyMoment) {
                continue;
            }
            if (kind == Kind::WorkProgress) {
                const auto progress = std::get<events::WorkProgress>(aged.event.payload).kind;
                if (progress == WorkProgressKind::Done || progress == WorkProgressKind::SmallWin) {
                    continue;
                }
            }
        }
        items.push_back(
            MaterialItem{describe(aged.event), std::string(event_kind_name(kind)), aged.age_secs});
    }
    return items;
}

std::string_view late_night_care_hint() {
    return kLateNightCareHint;
}

}  // namespace orvane::expression
