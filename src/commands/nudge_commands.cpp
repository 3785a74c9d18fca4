// Touching her: a click on the companion (nudge) and a double-click on an
// avatar in the chat (pat).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "character/block_state.h"
#include "character/emotion.h"
#include "commands/command_support.h"
#include "commands/touch.h"
#include "gateway/gateway.h"
#include "platform/companion_say.h"
#include "reply/context_records.h"
#include "reply/persona_context.h"
#include "storage/records/day_plans.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "tools/media_tools.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::commands {

namespace {

using character::Instant;
using character::Mood;

constexpr std::size_t kNameChars = 12;
constexpr auto kNudgeCooldown = std::chrono::milliseconds(6000);
constexpr std::int64_t kPatCooldownSecs = 60;

constexpr std::array<std::string_view, 8> kPatLines = {
    "干嘛呀～",         "嘿嘿",       "嗯？怎么啦", "在呢在呢",
    "别拍啦，头晕了～", "拍我干嘛呀", "哎，我在呢", "哈哈痒痒的",
};

Instant steady_now(CommandServices& services) {
    return services.steady_now ? services.steady_now() : character::Clock::now();
}

void emit_event(CommandServices& services, std::string_view name, nlohmann::json payload) {
    if (services.shell == nullptr) {
        return;
    }
    // The pages read the members by name; a page that is not there misses nothing it keeps.
    (void)services.shell->emit(name, nlohmann::ordered_json(payload));
}

void emit_behavior(CommandServices& services, std::string_view behavior, const std::string& persona_id) {
    emit_event(services, "companion-behavior", {{"behavior", behavior}, {"persona_id", persona_id}});
}

void emit_say(CommandServices& services, platform::CompanionSay say) {
    if (services.shell == nullptr) {
        return;
    }
    if (auto sent = platform::emit_companion_say(*services.shell, say); !sent) {
        spdlog::warn("[nudge] companion-say 未送达: {}", sent.error());
    }
}

std::uint32_t local_hour_now() {
    auto local = util::local_tm(util::now_secs());
    return local ? static_cast<std::uint32_t>(local->tm_hour) : 0;
}

// The text of today's plan slot in force, else "待着".
std::string planned_activity(storage::Store& store, std::string_view persona_id, std::uint32_t hour) {
    if (auto plan = store.plans().get_schedule_day(persona_id, util::local_date_string(util::now_secs()))) {
        auto slot = storage::current_slot(*plan, hour);
        if (slot && !slot->intent.text.empty()) {
            return slot->intent.text;
        }
    }
    return "待着";
}

struct NudgeReplyInput {
    std::shared_ptr<CommandServices> services;
    std::shared_ptr<storage::Store> store;
    character::Persona persona;
    std::uint32_t level = 1;
    std::uint32_t hour = 0;
    Mood mood = Mood::Idle;
    std::string activity;
    std::uint64_t generation = 0;
};

void run_nudge_reply(const NudgeReplyInput& in) {
    CommandServices& services = *in.services;
    storage::Store& store = *in.store;
    character::CompanionStates& companions = *services.companions;
    const gateway::LlmOverrides overrides = gateway::llm_overrides();
    const std::int64_t now = util::now_secs();
    character::Presence presence;
    {
        std::lock_guard lock(companions.mutex);
        presence = character::presence_snapshot(companions.state_for(in.persona.id));
    }
    const character::ContextBuilder build =
        services.build_context ? services.build_context : reply::persona_context_builder();
    character::ContextTexts context =
        build({in.persona, store, presence, now, overrides, character::ContextScene::Decision});
    nlohmann::json body = {
        {"kind", "nudge"},
        {"context", context.joined()},
        {"persona_id", reply::gateway_persona_id(in.persona.id)},
        {"scene", "decision"},
        {"activity", in.activity},
        {"mood_label", std::string(character::mood_feeling(in.mood))},
        {"level", in.level},
        {"hour", in.hour},
        {"time_anchor", context.time_anchor},
    };
    spdlog::info("[dispatch] 催回复(nudge)命令 → /v1/misc kind=nudge");
    std::optional<NudgeDecision> decision;
    if (gateway::GatewayContext* ctx = services.gateway ? services.gateway() : nullptr) {
        auto answer = gateway::gateway_post(*ctx, "/v1/misc", std::move(body));
        if (answer) {
            decision = read_nudge_decision(*answer);
        }
    }
    const std::string reaction = decision ? decision->reaction : (in.level >= 2 ? "engage" : "continue");
    const std::string said = decision ? decision->say : std::string();
    spdlog::info("[nudge] 升级档 {} | 正在活动 len={} | 决策={} | 说 len={}", in.level,
                 util::utf8_char_count(in.activity), reaction, util::utf8_char_count(said));

    const Instant at = steady_now(services);
    {
        std::lock_guard lock(companions.mutex);
        character::CompanionState& state = companions.state_for(in.persona.id);
        if (state.nudge_count != in.generation) {
            spdlog::info("[nudge] 代际 {} 已过期（用户又点了），丢弃迟到决策", in.generation);
            return;
        }
        if (reaction == "engage") {
            character::record_click_answer(state, at, character::ClickAnswer::Engaged);
            character::set_current_activity(state, "在陪朋友", at, local_hour_now());
        } else {
            character::record_click_answer(state, at, character::ClickAnswer::Plain);
        }
    }
    if (reaction == "engage") {
        emit_event(services, "companion-activity",
                   {{"clip", ""}, {"semantic", false}, {"persona_id", in.persona.id}});
    }
    emit_behavior(services, reaction, in.persona.id);
    if (!decision || said.empty()) {
        return;
    }
    // A bubble that cannot be stored is still shown: it was said aloud.
    if (auto session = store.messages().current_session_id(in.persona.id)) {
        (void)store.messages().insert_message(*session, "assistant", said, "", "inperson", "text", "",
                                              now_or_zero());
    }
    platform::CompanionSay say;
    say.kind = platform::CompanionSayKind::Say;
    say.text = said;
    say.persona_id = in.persona.id;
    emit_say(services, std::move(say));
}

CommandResult nudge(Call& call) {
    CommandServices& services = call.services();
    const character::Persona persona = call.active_persona();
    storage::Store& store = call.store();
    if (character::load_block_state(store, persona.id).blocked) {
        spdlog::info("[block] {} 拉黑中，不回应点击", util::clip_text(persona.name, kNameChars));
        return nullptr;
    }
    character::CompanionStates& companions = call.companions();
    const Instant now = steady_now(services);
    std::size_t earlier = 0;
    std::uint64_t generation = 0;
    character::Presence presence;
    {
        std::lock_guard lock(companions.mutex);
        character::CompanionState& state = companions.state_for(persona.id);
        earlier = character::record_click(state, now, util::now_secs());
        generation = state.nudge_count;
        character::save_emotion_state(state.emotion, store, persona.id);
        presence = character::presence_snapshot(state, now, local_hour_now());
    }
    emit_event(services, "companion-mood",
               {{"mood", character::mood_name(presence.mood)},
                {"intensity", presence.mood_intensity},
                {"persona_id", persona.id}});
    if (earlier == 0) {
        emit_behavior(services, "glance", persona.id);
        return nullptr;
    }
    bool call_model = false;
    {
        std::lock_guard lock(companions.mutex);
        character::CompanionState& state = companions.state_for(persona.id);
        // An instant ahead of now cannot be ordered: no call.
        if (!state.last_nudge_reply ||
            (now >= *state.last_nudge_reply && now - *state.last_nudge_reply >= kNudgeCooldown)) {
            state.last_nudge_reply = now;
            call_model = true;
        }
    }
    if (!call_model) {
        spdlog::info("[nudge] 回应冷却中（6s 内已正经回应过），跳过 LLM，只瞟一眼");
        emit_behavior(services, "glance", persona.id);
        return nullptr;
    }
    const std::uint32_t hour = local_hour_now();
    NudgeReplyInput input{call.shared_services(),
                          call.shared_store(),
                          persona,
                          static_cast<std::uint32_t>(std::min<std::size_t>(earlier, 2)),
                          hour,
                          presence.mood,
                          planned_activity(store, persona.id, hour),
                          generation};
    if (services.runtime == nullptr) {
        run_nudge_reply(input);
    } else {
        services.runtime->post([input = std::move(input)] { run_nudge_reply(input); });
    }
    return nullptr;
}

// --- pat ---

struct PatReactionInput {
    std::shared_ptr<CommandServices> services;
    std::shared_ptr<storage::Store> store;
    std::string persona_id;
    std::string persona_name;
    std::vector<std::string> phrases;
};

std::size_t index_of(double u, std::size_t count) {
    return std::min(static_cast<std::size_t>(std::floor(u * static_cast<double>(count))), count - 1);
}

Mood snapshot_mood(CommandServices& services, const std::string& persona_id) {
    std::lock_guard lock(services.companions->mutex);
    return character::presence_snapshot(services.companions->state_for(persona_id)).mood;
}

void say_message(CommandServices& services, const std::string& persona_id, std::string text, std::int64_t id,
                 std::optional<std::string> kind, std::optional<std::string> extra) {
    platform::CompanionSay say;
    say.kind = platform::CompanionSayKind::Message;
    say.text = std::move(text);
    say.persona_id = persona_id;
    say.msg_id = id;
    say.msg_kind = std::move(kind);
    say.extra = std::move(extra);
    emit_say(services, std::move(say));
}

// After her short pause: she pats back and, by chance, adds a line or a
// sticker. A store failure ends it quietly where it happened.
void pat_reaction(const PatReactionInput& in) {
    CommandServices& services = *in.services;
    storage::Store& store = *in.store;
    auto session = store.messages().current_session_id(in.persona_id);
    if (!session) {
        return;
    }
    const std::string back = fmt::format("{}拍了拍你", in.persona_name);
    const std::string back_extra = nlohmann::json{{"actor", "persona"}}.dump();
    auto stored = store.messages().insert_wechat_message(*session, "assistant", back, "pat", back_extra);
    if (!stored) {
        return;
    }
    say_message(services, in.persona_id, back, *stored, "pat", back_extra);

    const double u = util::random_unit();
    if (u < 0.4) {
        return;
    }
    const Mood mood = snapshot_mood(services, in.persona_id);
    if (u < 0.8) {
        std::string line;
        if (!in.phrases.empty()) {
            line = in.phrases[index_of(util::random_unit(), in.phrases.size())];
        } else if (mood == Mood::Sleepy) {
            line = "唔……困……";
        } else {
            line = std::string(kPatLines[index_of(util::random_unit(), kPatLines.size())]);
        }
        if (auto id = store.messages().insert_assistant_wechat(*session, line)) {
            say_message(services, in.persona_id, line, *id, std::nullopt, std::nullopt);
        }
        return;
    }
    std::vector<tools::StickerMeta> fitting = stickers_for_mood(mood);
    if (fitting.empty()) {
        return;
    }
    const tools::StickerMeta& sticker = fitting[index_of(util::random_unit(), fitting.size())];
    const std::string extra = nlohmann::json{
        {"id", sticker.id},
        {"file", sticker.file},
        {"desc", sticker.desc},
        {"mood", sticker.mood}}.dump();
    if (auto id =
            store.messages().insert_wechat_message(*session, "assistant", sticker.desc, "sticker", extra)) {
        say_message(services, in.persona_id, sticker.desc, *id, "sticker", extra);
    }
}

CommandResult pat_persona(Call& call) {
    ORVANE_TRY(persona, resolve_persona(call.active_persona(), call.opt_text("personaId")));
    storage::Store& store = call.store();
    auto session = store.messages().current_session_id(persona->id);
    if (!session) {
        return std::unexpected(session.error().display());
    }
    auto store_pat = [&](std::string text, std::string_view actor) -> CommandResult {
        auto id = store.messages().insert_wechat_message(*session, "user", text, "pat",
                                                         nlohmann::json{{"actor", actor}}.dump());
        if (!id) {
            return std::unexpected(id.error().display());
        }
        return nlohmann::json{{"id", *id}, {"text", std::move(text)}};
    };
    if (call.opt_bool("selfPat").value_or(false)) {
        return store_pat("你拍了拍自己", "self");
    }
    const std::string key = fmt::format("last_pat_{}", persona->id);
    const std::int64_t now = now_or_zero();
    if (auto last = store.meta().get_meta(key)) {
        if (auto at = util::parse_i64_text(*last); at && now - *at < kPatCooldownSecs) {
            return nlohmann::json{{"cooling", true}};
        }
    }
    util::warn_if_failed(store.meta().set_meta(key, std::to_string(now)), "[pat] 拍一拍冷却没记上");
    ORVANE_TRY(answer, store_pat(fmt::format("你拍了拍{}", persona->name), "user"));
    CommandServices& services = call.services();
    emit_behavior(services, "poke", persona->id);
    if (character::load_block_state(store, persona->id).blocked) {
        spdlog::info("[block] {} 拉黑中，不回应拍一拍", util::clip_text(persona->name, kNameChars));
        return *answer;
    }
    PatReactionInput input{call.shared_services(), call.shared_store(), persona->id, persona->name,
                           persona->pat_phrases};
    const auto wait =
        std::chrono::milliseconds(1000 + static_cast<int>(std::floor(util::random_unit() * 1500)));
    if (services.runtime != nullptr) {
        // A timer, never a sleep on the main thread. The timer stops when its
        // last handle goes, so the task holds its own until it has run; a
        // runtime that stops first drops it.
        auto handle = std::make_shared<std::shared_ptr<util::AsyncRuntime::Timer>>();
        *handle = services.runtime->after(wait, [input = std::move(input), handle] {
            pat_reaction(input);
            handle->reset();
        });
    }
    return *answer;
}

}  // namespace

std::optional<NudgeDecision> read_nudge_decision(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    auto text = answer.find("text");
    if (text == answer.end() || !text->is_string()) {
        return std::nullopt;
    }
    const std::string& raw = text->get_ref<const std::string&>();
    const std::size_t open = raw.find('{');
    const std::size_t close = raw.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close <= open) {
        return std::nullopt;
    }
    nlohmann::json parsed = nlohmann::json::parse(raw.substr(open, close - open + 1), nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    auto reaction = parsed.find("reaction");
    if (reaction == parsed.end() || !reaction->is_string()) {
        return std::nullopt;
    }
    const std::string& word = reaction->get_ref<const std::string&>();
    if (word != "engage" && word != "refuse" && word != "continue") {
        return std::nullopt;
    }
    NudgeDecision decision{word, {}};
    if (auto say = parsed.find("say"); say != parsed.end() && say->is_string()) {
        std::string_view spoken = util::trim_white_space(say->get_ref<const std::string&>());
        while (!spoken.empty() && spoken.front() == '"') {
            spoken.remove_prefix(1);
        }
        while (!spoken.empty() && spoken.back() == '"') {
            spoken.remove_suffix(1);
        }
        decision.say = std::string(util::trim_white_space(spoken));
    }
    return decision;
}

std::vector<tools::StickerMeta> stickers_for_mood(Mood mood) {
    std::vector<std::string_view> labels;
    switch (mood) {
        case Mood::Idle:
            labels = {"问候", "好奇", "调皮", "撒娇"};
            break;
        case Mood::Happy:
            labels = {"开心", "调皮", "撒娇", "喜爱", "亲密", "打气", "问候"};
            break;
        case Mood::Thinking:
            labels = {"好奇", "无语"};
            break;
        case Mood::Sleepy:
            labels = {"晚安", "疲惫"};
            break;
        case Mood::Bored:
            labels = {"好奇", "无语", "疲惫", "调皮"};
            break;
        case Mood::Lonely:
            labels = {"撒娇", "好奇", "喜爱"};
            break;
        case Mood::Angry:
            labels = {"无语", "难过"};
            break;
        case Mood::Sad:
            labels = {"难过", "疲惫"};
            break;
    }
    std::vector<tools::StickerMeta> fitting;
    for (tools::StickerMeta& sticker : tools::sticker_catalog()) {
        if (std::ranges::find(labels, sticker.mood) != labels.end()) {
            fitting.push_back(std::move(sticker));
        }
    }
    return fitting;
}

void bind_touch_commands(Bodies& bodies) {
    bodies["nudge"] = nudge;
    bodies["pat_persona"] = pat_persona;
}

}  // namespace orvane::commands
