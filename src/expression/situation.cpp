#include "expression/situation.h"

#include <algorithm>

#include <fmt/format.h>

#include "character/block_state.h"
#include "character/emotion.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::expression {

namespace {

using Kind = ChannelBlock::Kind;

constexpr std::int64_t kLateWorkCooldownSecs = 7200;
constexpr std::int64_t kQuietWindowSecs = 3600;

constexpr std::string_view kHealthDirective =
    "【这一次开口的原因——沉默关怀】TA 之前说：{}\n到现在已经 {} "
    "分钟没有动静。你是真的担心 TA "
    "出事，不是闲聊：确认人有没有事、严不严重、要不要去医院，别寒暄、别连环追问，"
    "就说一两句真心话。这件事比今天的表达额度/冷却都重要，必须开口，不能调 stay_silent。";
constexpr std::string_view kMoodDirective =
    "【这一次开口的原因——沉默关怀】TA 之前带着情绪：{}\n到现在已经 {} "
    "分钟没说话。轻轻递个台阶、别装作没发生，也别连环追问，一两句真心话就够。这件事比今天的表达额度/"
    "冷却都重要，必须开口，不能调 stay_silent。";
constexpr std::string_view kStartupDirective =
    "【这一次开口的原因——应用刚启动】TA 刚打开应用、你也刚「上线」。用一两句自然的当面招呼开场（像刚坐到 TA "
    "身边），别汇报、别问「在吗」、别长篇大论；也别假装你之前在做什么具体的事。必须开口，不能调 "
    "stay_silent。";
constexpr std::string_view kCareDirective =
    "【心里惦记的事】你之前发微信关心 TA，还没等到回复。现在可以轻声问一句了（比如问问忙不忙、情况怎么样），"
    "语气放轻，别连环追问，也别提\"你怎么不回我\"。";
constexpr std::string_view kSetbackDirective =
    "【TA 正处在难受的时段（最近受了挫），只陪伴不推进度】这段时间只聊陪伴的话题：累不累、想不想说说；"
    "不谈目标、不推进度，也别拿你自己作品或收入上的好消息去冲 TA 的情绪，等这阵子过去再说。"
    "你的生活照常过，但别抢戏。\n";
constexpr std::string_view kQuietPresence =
    "【此刻的多在场少开口】{}——在场感不减、话变少：ambient/桌面嘟囔可以多些（人一直在、声音一直有），"
    "say/微信克制（TA 看到就好，不期待回应），纸条这样的重通道留给真正的关键时刻。这只是倾向不是禁令，"
    "由你自己按当下掂量。\n";

std::string_view phase_guidance(storage::AnchorPhase phase) {
    switch (phase) {
        case storage::AnchorPhase::Sprint:
            return "TA "
                   "的大节点进入冲刺期（一个月内）：少谈目标，多身体照顾——早点睡、吃了没这类实在的惦记比「加"
                   "油」"
                   "有用；别催进度、别比较（「别人家谁谁」）、别替 TA 焦虑，你是稳住的那一个";
        case storage::AnchorPhase::ThisWeek:
            return "TA 的大节点就在这一周：禁倒计时（「还有 X 天」最添堵）、禁比较、催打卡的话归零——这一周 "
                   "TA "
                   "需要的是有人照常在，不是有人盯着；问候只走身体照顾（睡了吗、吃了没），情绪上的话等 TA "
                   "先开口";
        case storage::AnchorPhase::Today:
            return "今天就是 TA "
                   "的大节点日：接住型——人在、话少，一句自然的看见就够；不问结果、不催、不倒计时、别比"
                   "（节点日事件的口径已带，这里是相位层同口径）";
        case storage::AnchorPhase::JustPast:
            return "TA "
                   "的节点刚过、正在等结果的日子：人在话少——别问结果、别猜结果、别拿「考完就轻松了」这种预设"
                   "话术；TA "
                   "主动说了就按 TA 的情绪接住（报喜就真心高兴、报丧就先陪情绪），TA 不说就当普通日子陪着过";
        default:
            return "";
    }
}

void add_cooldown(ChannelStatus& status, const ExpressionLedger& ledger, std::int64_t now,
                  std::int64_t cooldown) {
    auto used = ledger.last_use_of(status.channel);
    if (!used) {
        return;
    }
    const std::int64_t elapsed = std::max<std::int64_t>(now - *used, 0);
    const bool has_cooldown = std::any_of(status.blocks.begin(), status.blocks.end(),
                                          [](const ChannelBlock& b) { return b.kind == Kind::Cooldown; });
    if (cooldown > elapsed && !has_cooldown) {
        status.blocks.push_back({Kind::Cooldown, cooldown - elapsed});
    }
}

}  // namespace

character::Presence presence_for_persona(character::CompanionStates& companions,
                                         const std::string& persona_id) {
    std::lock_guard lock(companions.mutex);
    return character::presence_snapshot(companions.state_for(persona_id));
}

ExpressionSnapshot expression_snapshot(storage::Store& store, std::string_view persona_id,
                                       const character::Presence& presence, bool away, bool dnd,
                                       bool user_present) {
    ExpressionSnapshot snapshot;
    snapshot.mood = std::string(character::mood_feeling(presence.mood));
    const float willingness = character::load_emotion_state(store, persona_id).willingness;
    snapshot.stance = willingness >= 70   ? "normal"
                      : willingness >= 50 ? "tight"
                      : willingness >= 30 ? "cold"
                      : willingness >= 10 ? "angry"
                                          : "reject";
    snapshot.blocked = character::load_block_state(store, persona_id).blocked;
    snapshot.away = away;
    snapshot.dnd = dnd;
    snapshot.user_present = user_present;
    return snapshot;
}

ExpressSituation build_situation(const std::vector<AgedEvent>& events, const ExpressionSnapshot& snapshot,
                                 const ExpressionLedger& ledger, std::int64_t now,
                                 std::uint32_t ambient_today, std::uint32_t notes_week,
                                 const SituationFlags& flags) {
    ExpressSituation situation;
    const std::atomic<bool> setback(flags.setback_active);
    situation.material = describe_events(events, setback);

    bool working_late_long = false;
    for (const AgedEvent& aged : events) {
        if (const auto* night = std::get_if<events::NightState>(&aged.event.payload)) {
            working_late_long = working_late_long || (night->working_late && night->minutes >= 45);
        }
    }
    const std::optional<std::int64_t> late_cooldown =
        working_late_long ? std::optional<std::int64_t>(kLateWorkCooldownSecs) : std::nullopt;
    const bool reject = snapshot.stance == "reject";
    for (ExpressChannel channel : kAllChannels) {
        ChannelStatus status{channel, {}, true};
        auto& blocks = status.blocks;
        switch (channel) {
            case ExpressChannel::Ambient:
                if (snapshot.away) {
                    blocks.push_back({Kind::Away});
                }
                if (!snapshot.user_present) {
                    blocks.push_back({Kind::UserAbsent});
                }
                add_cooldown(status, ledger, now, channel_cooldown_secs(channel));
                if (ambient_today >= kAmbientPerDay) {
                    blocks.push_back({Kind::BudgetSpent});
                }
                break;
            case ExpressChannel::Say:
                if (snapshot.away) {
                    blocks.push_back({Kind::Away});
                }
                if (!snapshot.user_present) {
                    blocks.push_back({Kind::UserAbsent});
                }
                add_cooldown(status, ledger, now, channel_cooldown_secs(channel));
                if (late_cooldown) {
                    add_cooldown(status, ledger, now, *late_cooldown);
                }
                if (ledger.budget_left < 0.5f) {
                    blocks.push_back({Kind::BudgetSpent});
                }
                if (reject) {
                    blocks.push_back({Kind::Angry});
                }
                break;
            case ExpressChannel::Message:
                if (snapshot.blocked) {
                    blocks.push_back({Kind::Blocked});
                }
                add_cooldown(status, ledger, now, channel_cooldown_secs(channel));
                if (late_cooldown) {
                    add_cooldown(status, ledger, now, *late_cooldown);
                }
                if (ledger.budget_left < 1.0f) {
                    blocks.push_back({Kind::BudgetSpent});
                }
                if (ledger.backoff_until && *ledger.backoff_until > now) {
                    blocks.push_back({ledger.backoff_mode == "care" ? Kind::CareUnanswered : Kind::Unanswered,
                                      ledger.unanswered_streak});
                }
                if (reject) {
                    blocks.push_back({Kind::Angry});
                }
                break;
            case ExpressChannel::Note:
                if (notes_week >= 2) {
                    blocks.push_back({Kind::NoteQuotaSpent});
                }
                add_cooldown(status, ledger, now, channel_cooldown_secs(channel));
                if (ledger.budget_left < 2.0f) {
                    blocks.push_back({Kind::BudgetSpent});
                }
                break;
        }
        status.available = blocks.empty();
        situation.channels.push_back(std::move(status));
    }

    std::string first;
    const events::ConcernSilence* concern = nullptr;
    bool startup = false;
    for (const AgedEvent& aged : events) {
        if (const auto* silence = std::get_if<events::ConcernSilence>(&aged.event.payload);
            silence && !concern) {
            concern = silence;
        }
        startup = startup || aged.event.kind() == ExpressionEventKind::Startup;
    }
    const bool message_available =
        situation.channels[static_cast<std::size_t>(ExpressChannel::Message)].available;
    if (concern != nullptr) {
        situation.force_channel =
            concern->is_health || snapshot.away ? ExpressChannel::Message : ExpressChannel::Say;
        first = fmt::format(fmt::runtime(concern->is_health ? kHealthDirective : kMoodDirective),
                            concern->text, concern->minutes);
        situation.concern_is_health = concern->is_health;
    } else if (startup && !snapshot.away && snapshot.user_present) {
        situation.force_channel = ExpressChannel::Say;
        first = std::string(kStartupDirective);
    } else if (std::find(ledger.unanswered_intents.begin(), ledger.unanswered_intents.end(),
                         ExpressIntent::Care) != ledger.unanswered_intents.end() &&
               message_available) {
        first = std::string(kCareDirective);
    }
    if (situation.force_channel) {
        for (ChannelStatus& status : situation.channels) {
            if (status.channel == *situation.force_channel) {
                status.blocks.clear();
                status.available = true;
            } else {
                status.blocks.push_back({Kind::ForcedElsewhere});
                status.available = false;
            }
        }
    }

    std::string second;
    const auto phase = flags.anchor_phase;
    if (phase && !phase_guidance(*phase).empty()) {
        second += fmt::format("【TA 的处境（场景锚点相位）】{}。\n", phase_guidance(*phase));
    }
    if (flags.setback_active) {
        second += kSetbackDirective;
    }
    const bool near_day =
        phase && (*phase == storage::AnchorPhase::Sprint || *phase == storage::AnchorPhase::ThisWeek ||
                  *phase == storage::AnchorPhase::JustPast);
    if (flags.working_late || near_day) {
        second += fmt::format(fmt::runtime(kQuietPresence),
                              flags.working_late ? "TA 这会儿在专注干自己的正事" : "TA 的大日子在近处");
    }
    if (!first.empty() && !second.empty()) {
        situation.directive = first + "\n\n" + second;
    } else {
        situation.directive = first.empty() ? second : first;
    }
    situation.mood = snapshot.mood;
    situation.dnd = snapshot.dnd;
    situation.away = snapshot.away;
    situation.user_present = snapshot.user_present;
    situation.budget_left = ledger.budget_left;
    return situation;
}

Followup followup_window(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto session = store.messages().open_session_id(persona_id);
    if (!session || !*session) {
        return {};
    }
    auto last_user = store.messages().last_message_at(**session, "user");
    if (!last_user || !*last_user) {
        return {};
    }
    const std::int64_t at = **last_user;
    const std::int64_t ago = now - at;
    if (ago < 3600 || ago > 14400) {
        return {};
    }
    auto count = followups_today(store, persona_id);
    if (!count || *count >= kFollowupsPerDay) {
        return {};
    }
    std::int64_t marker = 0;
    if (auto stored = store.meta().get_meta(followup_lastconv_key(persona_id))) {
        marker = util::parse_i64_text(*stored).value_or(0);
    }
    if (marker >= at) {
        return {};
    }
    return {true, at};
}

bool chat_recently_active(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto session = store.messages().open_session_id(persona_id);
    if (!session || !*session) {
        return false;
    }
    for (std::string_view role : {"user", "assistant"}) {
        auto last = store.messages().last_message_at(**session, role);
        if (last && *last && now - **last <= kQuietWindowSecs) {
            return true;
        }
    }
    return false;
}

bool night_care_once(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    const std::string key = fmt::format("night_care_{}_{}", persona_id, util::local_date_string(now));
    if (store.meta().get_meta(key)) {
        return false;
    }
    // A failed write only lets the care hint come once more tonight.
    (void)store.meta().set_meta(key, "1");
    return true;
}

std::optional<storage::AnchorPhase> current_anchor_phase(
    const storage::DbResult<std::vector<storage::ScenarioAnchor>>& anchors, std::int64_t now) {
    if (!anchors) {
        return std::nullopt;
    }
    const storage::AnchorPhase phase = storage::anchor_phase(*anchors, now);
    return phase == storage::AnchorPhase::FarAhead ? std::nullopt : std::optional(phase);
}

bool is_near_duplicate(const std::vector<std::string>& recent, std::string_view text) {
    const auto candidate = util::char_bigrams(text);
    if (candidate.empty()) {
        return false;
    }
    for (const std::string& earlier : recent) {
        const auto pairs = util::char_bigrams(earlier);
        if (pairs.empty()) {
            continue;
        }
        std::size_t common = 0;
        for (const auto& pair : pairs) {
            common += candidate.count(pair);
        }
        const float dice =
            2.0f * static_cast<float>(common) / static_cast<float>(pairs.size() + candidate.size());
        if (dice >= 0.12f) {
            return true;
        }
    }
    return false;
}

}  // namespace orvane::expression
