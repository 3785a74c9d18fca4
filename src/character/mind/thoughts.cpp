#include "character/mind/thoughts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "character/emotion.h"
#include "character/mind/drive.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "storage/store_profile.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::character {

namespace {

constexpr std::int64_t kFlashbackGapSecs = 172'800;
constexpr std::int64_t kFaintMinAgeSecs = 2'592'000;

std::string flashback_meta_key(std::string_view persona_id) {
    return fmt::format("flashback_at_{}", persona_id);
}

std::int64_t stored_secs(const std::optional<std::string>& text) {
    return text ? util::parse_i64_text(*text).value_or(0) : 0;
}

void add_night(std::vector<std::string>& out, bool working_late, bool playing_late) {
    if (working_late) {
        out.emplace_back(
            "夜很深了，TA "
            "还在忙正事，你也还在赶自己的稿子——同一张桌各自燃烧。你此刻的在场感就是陪伴：做自己的事、冒自己的"
            "泡，"
            "不打扰 TA 的节奏。");
    }
    if (playing_late) {
        out.emplace_back(
            "夜很深了 TA "
            "还没睡（在玩）。你今晚最多想一句「还没睡呀」这个量级的轻关心——说出口是室友路过随口一句的语气，"
            "不是管教，更不催第二遍；说完就继续做自己的事。");
    }
}

void add_absence(std::vector<std::string>& out, storage::Store& store, std::string_view persona_id,
                 std::int64_t now) {
    auto session = store.messages().open_session_id(persona_id);
    if (!session || !*session) {
        return;
    }
    auto last = store.messages().last_message_at(**session, "user");
    if (!last || !*last) {
        return;
    }
    const float hours = static_cast<float>(std::max<std::int64_t>(now - **last, 0)) / 3600.0F;
    if (hours < 1.5F) {
        return;
    }
    const std::string gap = fmt::format("{:.0f} 个小时", hours);
    const auto [connection_over, connection_level] = drive_snapshot(DriveId::Connection);
    std::string_view feeling;
    if (connection_over) {
        feeling = "有点想 TA。";
    } else if (connection_level >= 0.55) {
        feeling = "有点惦记 TA 在干嘛。";
    }
    if (!feeling.empty()) {
        out.push_back(fmt::format("TA 已经 {}没来找你了，{}", gap, feeling));
    }
    const auto [fun_over, fun_level] = drive_snapshot(DriveId::Fun);
    if (fun_over || fun_level >= 0.6) {
        out.emplace_back("这会儿有点闲，想找人说说话。");
    }
    if (out.empty() && hours >= 4.0F) {
        out.push_back(fmt::format("TA 已经 {}没来找你了。", gap));
    }
}

std::optional<std::string> finished_work_name(storage::Store& store, std::string_view persona_id,
                                              std::int64_t now) {
    auto work = store.money().latest_finished_work(persona_id, now - 172'800);
    if (!work || !*work) {
        return std::nullopt;
    }
    return std::move((*work)->name);
}

void add_something_finished(std::vector<std::string>& out, storage::Store& store, std::string_view persona_id,
                            std::int64_t now) {
    if (auto name = finished_work_name(store, persona_id, now)) {
        out.push_back(fmt::format("你刚把《{}》画完交了稿，这会儿还有点得意。", *name));
        return;
    }
    // The activity memory of today and yesterday needs the life loop's
    // activity runs, which are not stored yet; until then it adds nothing.
}

void add_fresh_knowledge(std::vector<std::string>& out, storage::Store& store, std::string_view persona_id,
                         std::int64_t now) {
    auto items = store.profile().list_user_profile(persona_id);
    if (!items) {
        return;
    }
    struct Fresh {
        std::int64_t at;
        double strength;
        std::string_view content;
    };
    std::vector<Fresh> fresh;
    for (const auto& item : *items) {
        const std::int64_t at = std::max(item.created_at, item.last_reinforced);
        if (at <= now && now - at <= 86'400) {
            fresh.push_back({at, item.strength, item.content});
        }
    }
    std::stable_sort(fresh.begin(), fresh.end(), [](const Fresh& a, const Fresh& b) {
        return a.at != b.at ? a.at > b.at : a.strength > b.strength;
    });
    std::size_t added = 0;
    for (const auto& item : fresh) {
        const std::string_view content = util::trim_white_space(item.content);
        if (content.empty()) {
            continue;
        }
        out.push_back(fmt::format("你还记得：{}", content));
        if (++added == 3 || out.size() > 4) {
            break;
        }
    }
}

void add_flashback(std::vector<std::string>& out, storage::Store& store, std::string_view persona_id,
                   std::int64_t now) {
    if (now - stored_secs(store.meta().get_meta(flashback_meta_key(persona_id))) < kFlashbackGapSecs) {
        return;
    }
    auto rows = store.profile().list_flashback_candidates(persona_id, now - kFaintMinAgeSecs);
    if (!rows) {
        return;
    }
    std::vector<std::pair<std::string, double>> faint;
    for (const auto& row : *rows) {
        if (auto kept = faint_memory_row(row, now)) {
            faint.push_back(std::move(*kept));
        }
    }
    if (faint.empty()) {
        return;
    }
    std::stable_sort(faint.begin(), faint.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (faint.size() > 5) {
        faint.resize(5);
    }
    const std::size_t n = faint.size();
    const auto index = static_cast<std::size_t>(std::floor(util::random_unit() * static_cast<double>(n))) % n;
    util::warn_if_failed(store.meta().set_meta(flashback_meta_key(persona_id), std::to_string(now)),
                         "[thoughts] set_meta 状态没存上");
    out.push_back(
        fmt::format("你忽然想起一件挺久之前的事：{}——隔了这么久它自己冒出来，说明它在你心里留了印子。",
                    util::trim_white_space(faint[index].first)));
}

void add_feelings(std::vector<std::string>& out, storage::Store& store, std::string_view persona_id,
                  std::int64_t now) {
    const EmotionalState state = load_emotion_state(store, persona_id);
    const SoulMood& soul = state.soul;
    if (soul.phase != SoulPhase::Normal) {
        const std::int64_t start = soul.phase_set_at >= 1 ? soul.phase_set_at : soul.updated_at;
        const std::int64_t hours = start < 1 ? 0 : (now - start) / 3600;
        std::string_view text = util::trim_white_space(soul.ledger);
        if (text.empty()) {
            text = util::trim_white_space(soul.desire);
        }
        if (!text.empty()) {
            out.push_back(fmt::format(
                "心里还挂着事：{}（这个状态已经持续约 {} 小时；如果期间已经和解或情况变了，也该放下了）",
                text, hours));
        }
    }
    if (state.pad.v <= -0.25) {
        out.emplace_back("现在心情有点蔫。");
    } else if (state.pad.v >= 0.45 && state.pad.a >= 0.5) {
        out.emplace_back("现在兴致正高，有点雀跃。");
    }
}

}  // namespace

std::optional<std::pair<std::string, double>> faint_memory_row(const FaintMemoryRow& row, std::int64_t now) {
    const double age_days =
        static_cast<double>(std::max<std::int64_t>(now - row.last_reinforced, 0)) / 86'400.0;
    const double faded = row.strength * std::exp2(-age_days / 60.0);
    if (faded < 0.1 || faded >= 0.28) {
        return std::nullopt;
    }
    return std::make_pair(row.content, std::abs(row.valence.value_or(0.0)));
}

std::string shared_goal_thought(std::string_view title, std::int32_t checkin_min, bool checked_in_today,
                                std::optional<std::int64_t> target_at, std::int64_t now) {
    std::string text = fmt::format("你和 TA 说好了要一起「{}」", title);
    if (checkin_min >= 0) {
        text += fmt::format("，说好每天 {:02}:{:02} 互相打卡", checkin_min / 60, checkin_min % 60);
        text += checked_in_today ? "，今天已经打过卡了" : "，今天还没打";
    }
    if (target_at) {
        text += fmt::format("，节点还有 {} 天", std::max<std::int64_t>(*target_at - now, 0) / 86'400 + 1);
    }
    text += "。";
    return text;
}

std::optional<std::string> user_event_thought(std::string_view content, std::optional<std::int64_t> event_at,
                                              std::string_view status, std::int64_t now) {
    const std::string_view text = util::trim_white_space(content);
    if (text.empty()) {
        return std::nullopt;
    }
    std::string_view suffix = status == "asked" ? "（问过了，还没等到 TA 说结果）" : "（还没问过）";
    if (event_at && util::local_date_string(*event_at) == util::local_date_string(now)) {
        suffix = "（就是今天的事，还没听 TA 说结果）";
    }
    return fmt::format("你一直记着 TA 的一件事：{}{}", text, suffix);
}

std::vector<std::string> generate_thoughts(storage::Store& store, std::string_view persona_id,
                                           std::int64_t now, std::optional<int> anchor_phase,
                                           bool working_late, bool playing_late) {
    std::vector<std::string> out;
    add_night(out, working_late, playing_late);
    add_absence(out, store, persona_id, now);
    if (anchor_phase != 4 && anchor_phase != 5) {
        add_something_finished(out, store, persona_id, now);
    }
    // The shared goal (skipped in anchor phases 3 and 5) and the user's coming
    // events (the first two, while fewer than five lines) need the goals and
    // user-events record families of the store, which do not exist yet;
    // shared_goal_thought and user_event_thought are their lines for then.
    add_fresh_knowledge(out, store, persona_id, now);
    add_flashback(out, store, persona_id, now);
    add_feelings(out, store, persona_id, now);
    if (out.size() > kMaxThoughts) {
        out.resize(kMaxThoughts);
    }
    return out;
}

}  // namespace orvane::character
