#include "life/drive_steps.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "character/block_state.h"
#include "character/npc_invite.h"
#include "memory/transcript.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/utf8.h"

namespace orvane::life {

namespace {

constexpr std::array<std::string_view, 27> kHealthWords{
    "生病", "胃痛", "胃疼", "胃好痛", "头疼", "头痛", "发烧",   "受伤",     "车祸",
    "输液", "医院", "难受", "晕倒",   "腹痛", "绞痛", "不舒服", "吐",       "拉肚子",
    "感冒", "烧到", "好痛", "好疼",   "出血", "摔了", "扭到",   "喘不上气", "过敏"};
constexpr std::array<std::string_view, 14> kConflictWords{"吵架",   "争吵",     "冷战",   "生气",  "气死",
                                                          "烦死",   "委屈",     "难过",   "哭",    "分手",
                                                          "不理我", "不想说话", "讨厌你", "不想理"};

template <std::size_t N>
bool contains_any(std::string_view content, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return content.find(word) != std::string_view::npos; });
}

}  // namespace

bool npc_roll_step(const character::RoundServices& services, std::shared_ptr<storage::Store> store,
                   std::shared_ptr<character::CompanionStates> companions, const character::Persona& persona,
                   std::string_view today) {
    return character::roll_npc_invite(services, std::move(store), std::move(companions), persona, today);
}

std::vector<character::FiredDrive> drive_step(character::DriveState& drives,
                                              const character::Persona& persona, std::int64_t now,
                                              double hunger, bool asleep, const ExpressionOutlet& outlet) {
    std::vector<character::FiredDrive> urges = drives.step(persona.drives, hunger, asleep, now);
    for (const auto& urge : urges) {
        spdlog::info("[drive] {} {}={:.2f} → urge", persona.id, character::drive_name(urge.id), urge.level);
    }
    for (const auto& urge : urges) {
        tell(outlet.drive_urge, std::string(character::drive_name(urge.id)), urge.level);
    }
    return urges;
}

std::string concern_cared_key(std::string_view persona_id) {
    return fmt::format("concern_cared_{}", persona_id);
}

std::optional<std::string_view> silence_topic(std::string_view content) {
    if (contains_any(content, kHealthWords)) {
        return "health";
    }
    if (contains_any(content, kConflictWords)) {
        return "conflict";
    }
    return std::nullopt;
}

SilenceCare silence_care_step(storage::Store& store, std::string_view persona_id,
                              const ExpressionOutlet& outlet) {
    const std::int64_t t = std::max<std::int64_t>(util::now_secs(), 0);
    SilenceCare care{.raised = false, .at = t};
    const auto messages = memory::recent_chat_messages(store, persona_id, t);
    const auto stored = store.meta().get_meta(concern_cared_key(persona_id));
    const auto cared = stored ? util::parse_i64_text(*stored) : std::nullopt;
    const auto last_user =
        std::find_if(messages.rbegin(), messages.rend(),
                     [](const storage::StoredMessage& message) { return message.role == "user"; });
    if (last_user == messages.rend()) {
        return care;
    }
    const auto topic = silence_topic(last_user->content);
    if (!topic) {
        return care;
    }
    const bool health = *topic == "health";
    const std::int64_t minutes = (t - last_user->created_at) / 60;
    if (minutes < (health ? 90 : 180) || cared == last_user->created_at) {
        return care;
    }
    SilenceConcern concern{
        .quote = last_user->content,
        .topic = std::string(*topic),
        .text =
            health
                ? fmt::format("TA "
                              "之前说身体不舒服/"
                              "可能出事（{}），到现在很久没动静了，你有点担心，想主动问一句人怎么样了",
                              last_user->content)
                : fmt::format(
                      "你们之前聊得有点僵/TA 带着情绪（{}），隔了这么久，你想轻轻递个台阶、别让冷战一直挂着",
                      last_user->content),
        .minutes = minutes,
        .is_health = health,
    };
    if (character::load_block_state(store, persona_id).blocked) {
        spdlog::info("[proactive] 拉黑态，跳过沉默关怀");
        return care;
    }
    spdlog::info("[proactive] 沉默关怀触发 kind={} 沉默{}分钟 len={}", concern.topic, minutes,
                 util::utf8_char_count(concern.quote));
    tell(outlet.concern_silence, std::move(concern));
    care.raised = true;
    return care;
}

}  // namespace orvane::life
