#include "reply/reply_delay.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "character/emotion.h"
#include "reply/read_schedule.h"
#include "reply/relation_words.h"
#include "storage/store_trips.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

constexpr std::int64_t kShortestKeptWaitSecs = 4;

constexpr auto kCrisisPhrases = std::to_array<std::string_view>(
    {"不想活",     "不想活了", "活不下去", "活腻了",   "想去死",     "想自杀",   "自杀了",   "自杀的念头",
     "有自杀",     "轻生",     "结束自己", "结束生命", "结束这一切", "了结自己", "了结一切", "了结生命",
     "安眠药全吃", "吞安眠药", "吞药自",   "割腕",     "上吊",       "跳下去死", "从天台跳", "从楼顶跳",
     "跳楼",       "烧炭",     "站在天台", "站在楼顶", "遗书",       "一了百了", "解脱算了"});
static_assert(kCrisisPhrases.size() == 31);

constexpr auto kDistressPhrases = std::to_array<std::string_view>(
    {"持续失眠",       "连续失眠",    "连续几晚睡不着", "整周睡不着",       "天天失眠",   "天天睡不着",
     "整夜整夜睡不着", "一直失眠",    "长期失眠",       "睡不着已经",       "失眠好几天", "持续心慌",
     "一直心慌",       "天天心慌",    "心慌得",         "手抖得",           "一直手抖",   "吃不下饭",
     "吃不下东西",     "没胃口已经",  "连着几天吃不下", "什么都不想吃已经", "一直很低落", "情绪一直低落",
     "每天都很低落",   "提不起劲已经"});
static_assert(kDistressPhrases.size() == 26);

// The mood that decides the wait: her emotional state first, the mood she
// shows only when that leaves it open.
character::Mood waiting_mood(character::CompanionStates& companions, storage::Store& store,
                             std::string_view persona_id) {
    const character::EmotionalState emotion = character::load_emotion_state(store, persona_id);
    const float valence = emotion.valence;
    if (12.0f - valence >= 35.0f) {
        return character::Mood::Sad;
    }
    if (12.0f - valence >= 15.0f) {
        return character::Mood::Angry;
    }
    if (valence >= 8.0f) {
        return character::Mood::Happy;
    }
    if (emotion.willingness < 30.0f) {
        return character::Mood::Angry;
    }
    std::lock_guard lock(companions.mutex);
    return character::presence_snapshot(companions.state_for(std::string(persona_id))).mood;
}

}  // namespace

int distress_level(std::string_view text) {
    const std::string_view trimmed = util::trim_white_space(text);
    if (contains_any_of(trimmed, kCrisisPhrases)) {
        return 2;
    }
    if (contains_any_of(trimmed, kDistressPhrases)) {
        return 1;
    }
    return 0;
}

MoodDelay reply_delay_from_mood(character::CompanionStates& companions, storage::Store& store,
                                std::string_view persona_id) {
    using character::Mood;
    const Mood mood = waiting_mood(companions, store, persona_id);
    if (is_with_friend_now(store, persona_id)) {
        return {random_secs(1, 15), "在陪你，随手回"};
    }
    switch (mood) {
        case Mood::Idle:
        case Mood::Happy:
        case Mood::Bored:
            return {random_secs(1, 6), "随手回"};
        case Mood::Thinking:
            return {random_secs(5, 25), "想一下再回"};
        case Mood::Sleepy:
        case Mood::Lonely:
            return {random_secs(1, 15), "随手回"};
        case Mood::Angry:
        case Mood::Sad:
            return {random_secs(30, 90), "不太想理你，故意拖"};
    }
    return {random_secs(1, 6), "随手回"};
}

BatchWait batch_reply_wait(character::CompanionStates& companions, storage::Store& store,
                           std::string_view persona_id, std::span<const std::string> contents) {
    BatchWait wait;
    for (const std::string& content : contents) {
        wait.grade = std::max(wait.grade, distress_level(content));
        if (wait.grade == 2) {
            break;
        }
    }
    const std::string who = util::clip_text(persona_id, 12);
    if (wait.grade > 0) {
        spdlog::info("[read] {} 本批消息命中心理分级 {}（规则层关键词，不走 LLM）", who, wait.grade);
    }
    if (wait.grade == 2) {
        wait.reason = "危机消息，放下一切立刻回";
        return wait;
    }
    MoodDelay delay = reply_delay_from_mood(companions, store, persona_id);
    wait.reason = std::move(delay.reason);
    // A short wait is lost in the time the reply takes anyway.
    if (delay.secs >= kShortestKeptWaitSecs) {
        wait.wait_secs = delay.secs;
        spdlog::info("[read] {} {}，{}s 后回", who, wait.reason, wait.wait_secs);
    }
    return wait;
}

std::int64_t reply_delay_secs(storage::Store& store, std::string_view persona_id, std::int64_t t) {
    auto trip = store.trips().active_trip_at(persona_id, t);
    if (trip && trip->has_value()) {
        return random_secs(120, 240);
    }
    return random_secs(15, 45);
}

}  // namespace orvane::reply
