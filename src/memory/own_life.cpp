#include "memory/own_life.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/records/activity_runs.h"
#include "storage/records/day_plans.h"
#include "storage/records/money.h"
#include "storage/records/trips.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_money.h"
#include "storage/store_plans.h"
#include "storage/store_promises.h"
#include "storage/store_trips.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::memory {
namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kErrandSecs = 43'200;
constexpr std::int64_t kRecentSecs = 3 * kDay;
constexpr std::size_t kListedDone = 3;
constexpr std::size_t kEventLines = 14;
constexpr std::size_t kEventsRead = 80;

bool blank(std::string_view text) {
    return util::trim_white_space(text).empty();
}

std::string joined(const std::vector<std::string>& lines) {
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// strftime of the local reading; none when the time cannot be placed.
std::optional<std::string> local_format(std::int64_t t, const char* format) {
    const auto tm = util::local_tm(t);
    if (!tm) {
        return std::nullopt;
    }
    std::array<char, 64> out{};
    const std::size_t n = std::strftime(out.data(), out.size(), format, &*tm);
    return std::string(out.data(), n);
}

std::vector<storage::Intent> plan_of(storage::Store& store, std::string_view persona_id, std::int64_t t) {
    return store.plans()
        .get_schedule_day(persona_id, util::local_date_string(t))
        .value_or(std::vector<storage::Intent>{});
}

std::string where_she_is(const std::optional<storage::Trip>& active, storage::Store& store,
                         std::string_view persona_id) {
    if (active) {
        if (active->end_at - active->start_at < kErrandSecs) {
            return fmt::format("【现在】你出门去{}办事了（暂时不在桌面），{}回来。", active->destination,
                               util::day_label(active->end_at));
        }
        return fmt::format("【这几天】你正在{}旅游，{}回来。", active->destination,
                           util::day_label(active->end_at));
    }
    auto pending = store.trips().next_pending_trip(persona_id);
    if (pending && *pending) {
        return fmt::format("【过几天】你打算去{}玩几天（还没出发，跟朋友商量过）。", (*pending)->destination);
    }
    return {};
}

std::string todays_plan(const std::vector<storage::Intent>& plan, std::uint32_t h) {
    auto is = [](const storage::Intent& item, std::string_view status) { return item.status == status; };
    std::optional<std::size_t> current;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& item = plan[i];
        if (item.start_hour <= h && !is(item, storage::kStatusOuting) && !is(item, storage::kStatusSkipped) &&
            !is(item, storage::kStatusPostponed)) {
            current = i;
        }
    }
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (is(plan[i], storage::kStatusDone) && plan[i].start_hour <= h && current != i) {
            done.push_back(i);
        }
    }
    std::vector<std::string> lines;
    if (done.size() > kListedDone) {
        lines.push_back(fmt::format("（今天早些时候还完成了 {} 件事）", done.size() - kListedDone));
        done.erase(done.begin(), done.end() - static_cast<std::ptrdiff_t>(kListedDone));
    }
    for (const std::size_t i : done) {
        lines.push_back(fmt::format("{}点 {} ✓", plan[i].start_hour, plan[i].text));
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& item = plan[i];
        if (is(item, storage::kStatusOuting)) {
            lines.push_back(fmt::format("{}点 {} ✓", item.start_hour, item.text));
        } else if (is(item, storage::kStatusSkipped)) {
            lines.push_back(fmt::format("{}点 {}（没做）", item.start_hour, item.text));
        } else if (is(item, storage::kStatusPostponed)) {
            lines.push_back(fmt::format("{}点 {}（推迟了）", item.start_hour, item.text));
        } else if (current == i) {
            lines.push_back(fmt::format("现在 {}点 {}", item.start_hour, item.text));
        } else if (item.start_hour > h) {
            lines.push_back(fmt::format("{}点 {}", item.start_hour, item.text));
        }
    }
    return lines.empty() ? std::string{} : "【今天】你的日程：\n" + joined(lines);
}

bool notable(const storage::Intent& item) {
    static constexpr std::array<std::string_view, 5> kWords{"朋友", "画", "买", "淘", "旅游"};
    return item.out || !blank(item.place) ||
           std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view w) { return item.text.find(w) != std::string::npos; });
}

std::string days_before(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    static constexpr std::array<std::string_view, 3> kDayWords{"昨天", "前天", "大前天"};
    std::vector<std::string> lines;
    for (std::int64_t d = 1; d <= 3; ++d) {
        std::vector<std::string> picked;
        for (const auto& item : plan_of(store, persona_id, now - d * kDay)) {
            if (picked.size() < 2 && notable(item)) {
                picked.push_back(item.text);
            }
        }
        if (!picked.empty()) {
            lines.push_back(fmt::format("- {}：{}", kDayWords.at(static_cast<std::size_t>(d - 1)),
                                        fmt::join(picked, "、")));
        }
    }
    return lines.empty() ? std::string{}
                         : "【最近】再往前几天，你大概做了这些事（细节记不太清）：\n" + joined(lines);
}

std::string_view phase_word(std::string_view phase) {
    if (phase == "start") {
        return "开始";
    }
    if (phase == "mid") {
        return "做到一半";
    }
    return phase == "end" ? "结束" : "";
}

std::string_view outcome_note(const std::optional<std::string>& outcome) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNotes{{
        {"done", "（做成了，挺满意）"},
        {"small_win", "（顺手做对了）"},
        {"fumble", "（搞砸了）"},
        {"blocker", "（卡住了，有点烦）"},
    }};
    for (const auto& [word, note] : kNotes) {
        if (outcome && *outcome == word) {
            return note;
        }
    }
    return "";
}

std::string last_day_of_runs(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    std::vector<std::string> lines;
    for (const bool yesterday : {false, true}) {
        const std::string day = util::local_date_string(yesterday ? now - kDay : now);
        for (const auto& run : storage::load_activity_runs(store, persona_id, day)) {
            for (const auto& point : run.checkpoints) {
                if (point.at < now - kDay) {
                    continue;
                }
                lines.push_back(fmt::format("- {}{} {}：{}{}", yesterday ? "昨天 " : "",
                                            local_format(point.at, "%H:%M").value_or("--:--"),
                                            phase_word(point.phase), point.detail,
                                            outcome_note(point.outcome)));
            }
        }
    }
    return lines.empty() ? std::string{} : "【最近 24 小时你的生活流水】\n" + joined(lines);
}

std::string promises_kept(storage::Store& store, std::string_view persona_id) {
    auto fired = store.promises().recently_fired_promises(persona_id, kRecentSecs, 5);
    if (!fired || fired->empty()) {
        return {};
    }
    std::string text = "【说到做到】最近兑现过的承诺（TA 都收到了）：";
    for (const auto& promise : *fired) {
        text += fmt::format("\n- {} 兑现：{}",
                            local_format(promise.fired_at, "%m月%d日 %H:%M").value_or("近日"), promise.text);
    }
    return text;
}

std::string work_in_hand(storage::Store& store, std::string_view persona_id) {
    auto work = store.money().current_work(persona_id);
    if (!work || !*work) {
        return {};
    }
    const storage::Work& w = **work;
    const std::string stage = w.status == "sketching"  ? std::string("还在起稿")
                              : w.status == "refining" ? std::string("在细化打磨")
                                                       : w.status;
    const std::string_view blocker = util::trim_white_space(w.blocker);
    return fmt::format("【手上的活儿】《{}》{}{}。", w.name, stage,
                       blocker.empty() ? std::string{} : fmt::format("，卡在「{}」", blocker));
}

std::string event_label(std::int64_t created_at, std::int64_t now) {
    const std::int64_t days = std::max<std::int64_t>(now - created_at, 0) / kDay;
    const char* format = days == 0   ? "今天 %H:%M"
                         : days == 1 ? "昨天 %H:%M"
                         : days == 2 ? "前天 %H:%M"
                                     : "%-m月%-d日 %H:%M";
    return local_format(created_at, format).value_or("");
}

std::string_view tally_phrase(std::string_view kind) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPhrases{{
        {"photo", "拍了照片发过去"},
        {"schedule_done", "把手头安排的事做完"},
        {"chat_reply", "回了 TA 的消息"},
        {"mood_shift", "心里起了波澜"},
    }};
    for (const auto& [k, phrase] : kPhrases) {
        if (k == kind) {
            return phrase;
        }
    }
    return "";
}

std::string life_log(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto events = store.events().recent_events(persona_id, kEventsRead);
    if (!events) {
        return {};
    }
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::size_t>> counts;        // listed lines per kind
    std::vector<std::pair<std::string_view, std::size_t>> tallies;  // in order of first occurrence
    for (const auto& event : *events) {
        if (lines.size() >= kEventLines) {
            break;
        }
        const std::string_view content = util::trim_white_space(event.content);
        if (event.created_at < now - kRecentSecs || content.empty() || event.kind == "chat") {
            continue;
        }
        auto count =
            std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == event.kind; });
        if (count == counts.end()) {
            count = counts.insert(counts.end(), {event.kind, 0});
        }
        if (count->second < 2) {
            ++count->second;
            lines.push_back(fmt::format("{}，{}", event_label(event.created_at, now), content));
            continue;
        }
        if (const std::string_view phrase = tally_phrase(event.kind); !phrase.empty()) {
            auto tally = std::find_if(tallies.begin(), tallies.end(),
                                      [&](const auto& t) { return t.first == phrase; });
            if (tally == tallies.end()) {
                tallies.emplace_back(phrase, 1);
            } else {
                ++tally->second;
            }
        }
    }
    for (const auto& [phrase, n] : tallies) {
        lines.push_back(fmt::format("这几天还{} {} 次", phrase, n));
    }
    if (lines.empty()) {
        return {};
    }
    std::string text =
        "\n\n【你最近的日子】下面是你最近真实经历的事（系统记录的事实来源，提到近况时以此为准，没记的就是没发"
        "生过）：";
    for (const auto& line : lines) {
        text += "\n- " + line;
    }
    return text;
}

}  // namespace

std::string own_life_block(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto trip = store.trips().active_trip_at(persona_id, now);
    const std::optional<storage::Trip> active = trip ? std::move(*trip) : std::nullopt;
    const auto tm = util::local_tm(now);
    std::vector<std::string> sections{where_she_is(active, store, persona_id)};
    if (!active) {
        sections.push_back(
            todays_plan(plan_of(store, persona_id, now), tm ? static_cast<std::uint32_t>(tm->tm_hour) : 0));
    }
    sections.push_back(days_before(store, persona_id, now));
    sections.push_back(last_day_of_runs(store, persona_id, now));
    sections.push_back(promises_kept(store, persona_id));
    sections.push_back(work_in_hand(store, persona_id));
    sections.push_back(life_log(store, persona_id, now));
    std::erase_if(sections, [](const std::string& s) { return s.empty(); });
    if (sections.empty()) {
        return {};
    }
    return "\n\n# 你这几天的生活（你自己的日常，按真实记忆来：今天清楚、跨天的承诺记得、过去只剩大概）\n" +
           joined(sections);
}

}  // namespace orvane::memory
