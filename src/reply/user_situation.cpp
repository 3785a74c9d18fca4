#include "reply/user_situation.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "character/clip_scenes.h"
#include "storage/store_user_events.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

constexpr std::int64_t kFiveInTheMorning = 18'000;

struct FrontmostSlot {
    std::mutex mutex;
    FrontmostSource source;
};

FrontmostSlot& frontmost_slot() {
    static FrontmostSlot slot;
    return slot;
}

bool is_work_category(std::uint8_t category) {
    return category == 0 || category == 1;
}

// Late in her evening: from her bedtime on, and always before 05:00.
bool is_late(std::int64_t seconds_of_day, std::uint32_t bedtime) {
    const std::int64_t hour = seconds_of_day / 3600;
    if (bedtime <= 4) {
        return hour >= bedtime && seconds_of_day < kFiveInTheMorning;
    }
    return hour >= bedtime || seconds_of_day < kFiveInTheMorning;
}

std::optional<std::string> busy_tonight(const character::Persona& persona, std::int64_t now) {
    const auto reading = frontmost_reading(now);
    const auto clock = util::local_tm(now);
    if (!reading || !clock) {
        return std::nullopt;
    }
    const std::int64_t seconds_of_day = clock->tm_hour * 3600 + clock->tm_min * 60 + clock->tm_sec;
    const std::uint32_t bedtime = persona.sleep_window ? persona.sleep_window->start_hour : 23;
    if (is_late(seconds_of_day, bedtime) && reading->minutes > 0 && is_work_category(reading->category)) {
        return std::string(kBusyTonight);
    }
    return std::nullopt;
}

std::optional<std::string_view> milestone_phrase(storage::AnchorPhase phase) {
    using storage::AnchorPhase;
    switch (phase) {
        case AnchorPhase::Sprint:
            return "TA 的大节点在冲刺期（≤30 天）";
        case AnchorPhase::ThisWeek:
            return "TA 的大节点就在这一周";
        case AnchorPhase::Today:
            return "今天是 TA 的大节点日";
        case AnchorPhase::JustPast:
            return "TA 的节点刚过，在等结果";
        default:
            return std::nullopt;
    }
}

std::string stay_home_paragraph(std::string_view reason) {
    return fmt::format(
        "\n【今天你在家】\n{}——所以今天你全天在家，不排任何外出项，活动偏向安静的、TA "
        "身边随时能搭话的事（画画/赶稿/看书/自己的活这类）。",
        reason);
}

}  // namespace

void set_frontmost_source(FrontmostSource source) {
    FrontmostSlot& slot = frontmost_slot();
    std::lock_guard lock(slot.mutex);
    slot.source = std::move(source);
}

std::optional<FrontmostReading> frontmost_reading(std::int64_t now) {
    FrontmostSource source;
    {
        FrontmostSlot& slot = frontmost_slot();
        std::lock_guard lock(slot.mutex);
        source = slot.source;
    }
    return source ? source(now) : std::nullopt;
}

UserSituation user_situation_lines(storage::Store& store, const character::Persona& persona,
                                   std::int64_t now) {
    auto anchors = store.user_events().active_scenario_anchors(persona.id);
    auto setback = store.user_events().active_setback(persona.id, now);
    const bool has_setback = setback && setback->has_value();
    auto date = util::local_date(now);
    if (!date) {
        date = util::local_date(util::now_secs());
    }
    std::optional<std::string_view> holiday;
    if (date && storage::is_rest_day(*date)) {
        holiday = util::holiday_name(*date);
    }

    UserSituation situation;
    situation.busy = busy_tonight(persona, now);
    if (anchors && !anchors->empty()) {
        situation.anchor_phase = storage::anchor_phase(*anchors, now);
    }
    if (holiday) {
        const std::string_view name = util::trim_white_space(*holiday);
        situation.line_kind = SituationKind::Holiday;
        situation.line = name.empty() ? "节日" : std::string(name);
    } else if (auto phrase =
                   situation.anchor_phase ? milestone_phrase(*situation.anchor_phase) : std::nullopt) {
        situation.line_kind = SituationKind::User;
        situation.line = std::string(*phrase);
    } else if (has_setback) {
        situation.line_kind = SituationKind::User;
        situation.line = "TA 最近受了挫";
    }
    return situation;
}

std::string plan_context_text(bool has_sleep_window, std::uint32_t bed_hour, const UserSituation& situation) {
    std::string text;
    if (situation.line_kind == SituationKind::User) {
        text += stay_home_paragraph(situation.line);
    } else if (situation.line_kind == SituationKind::Holiday) {
        text += stay_home_paragraph("今天是节日");
        text += fmt::format(
            "\n今天是{}：一顿节日仪式饭单独成项（约 1 "
            "小时，好好给自己做饭、好好吃），其余安排照常过自己的日子。",
            situation.line);
    }
    if (situation.anchor_phase == storage::AnchorPhase::Today) {
        text += "\n今天 TA 有大节点，别约朋友来家里——安静在家就好。";
    }
    if (situation.busy) {
        if (const std::string_view busy = util::trim_white_space(*situation.busy); !busy.empty()) {
            const std::uint32_t latest = has_sleep_window ? (bed_hour + 2) % 24 : 1;
            text += fmt::format(
                "\n【今晚的夜】\n{}——今晚 TA "
                "要熬夜干正事，你排自己的稿子/安静的活陪熬（同一张桌各自燃烧，别去打扰 TA "
                "的节奏）；你的睡点最多顺延到 {} 点，TA "
                "还没结束你也先睡，睡前一句留灯（「我先眯了，灯给你留着」这个意思的话）。",
                busy, latest);
        }
    }
    if (situation.time_label) {
        text += fmt::format(
            "\n\n现在是{}，今天已经过去的时段照常安排（TA 开机前你的一天也在过），从当下时段往后是 TA "
            "会看到的部分。",
            *situation.time_label);
    }
    return text;
}

std::vector<std::string> idle_clip_keys(const character::Persona& persona) {
    std::vector<std::string> keys;
    for (const character::PoolEntry& entry : character::persona_clip_pool(persona.id)) {
        keys.push_back(entry.key);
    }
    if (keys.empty()) {
        for (const character::ClipChoice& clip : persona.clips) {
            keys.push_back(clip.key);
        }
    }
    if (keys.empty()) {
        keys = {"idle_draw", "idle_drink", "idle_phone", "idle_daze"};
    }
    return keys;
}

}  // namespace orvane::reply
