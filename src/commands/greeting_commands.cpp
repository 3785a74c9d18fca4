// The two openings of a conversation: her greeting when the chat is empty,
// and the first meeting on a fresh desktop.
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "character/block_state.h"
#include "character/companion.h"
#include "commands/command_support.h"
#include "memory/transcript.h"
#include "moments/initial_history.h"
#include "platform/companion_say.h"
#include "reply/persona_context.h"
#include "reply/text_cleanup.h"
#include "storage/records/day_plans.h"
#include "storage/records/trips.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::commands {

namespace {

using nlohmann::json;

constexpr std::int64_t kLongTripSecs = 43'200;
constexpr std::string_view kNoGreeting = "她想了想又不知道说啥了，再打开一次试试？";
constexpr std::string_view kTranscriptHeading = "\n\n你们最近的聊天（接得上茬就自然接着聊，别重复问）:\n";
constexpr std::chrono::milliseconds kIntroPause{700};

std::uint32_t local_hour(std::int64_t t) {
    auto tm = util::local_tm(t);
    return tm ? static_cast<std::uint32_t>(tm->tm_hour) : 0;
}

}  // namespace

std::string greeting_visual(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    if (auto trip = store.trips().active_trip_at(persona_id, now); trip && *trip) {
        const storage::Trip& t = **trip;
        const std::string back = util::day_label(t.end_at);
        if (t.end_at - t.start_at >= kLongTripSecs) {
            return fmt::format("正在{}旅游（不在桌面），{}回来", t.destination, back);
        }
        return fmt::format("出门去{}办事了（不在桌面），{}回来", t.destination, back);
    }
    if (auto plan = store.plans().get_schedule_day(persona_id, util::local_date_string(now))) {
        if (auto slot = storage::current_slot(*plan, local_hour(now))) {
            return fmt::format(
                "正在「{}」（在家）。这件事做完了/提前收工，就调 finish_activity "
                "工具——光在回复里说「弄完了」，"
                "日程和桌面身体都不会停",
                slot->intent.text);
        }
    }
    return "在家待着";
}

namespace {

CommandResult get_greeting(Call& call) {
    const std::int64_t now = util::now_secs();
    const auto tag = fmt::format(
        "{:08x}", static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    auto persona = resolve_persona(call.active_persona(), call.opt_text("personaId"));
    if (!persona) {
        return std::unexpected(std::move(persona.error()));
    }
    storage::Store& store = call.store();
    std::string greeting;
    const character::BlockState block = character::load_block_state(store, persona->id);
    if (block.blocked) {
        greeting = block.reason.empty()
                       ? std::string("我已经把你拉黑了，别发消息了。想联系我，就往我桌上塞张纸条吧。")
                       : fmt::format("我已经把你拉黑了：{}。想联系我，就往我桌上塞张纸条吧。", block.reason);
    } else {
        gateway::GatewayContext* gateway = call.services().gateway ? call.services().gateway() : nullptr;
        if (gateway == nullptr) {
            return std::unexpected(std::string(kNotBuiltText));
        }
        const std::string visual = greeting_visual(store, persona->id, now);
        character::Presence presence;
        {
            std::lock_guard lock(call.companions().mutex);
            presence = character::presence_snapshot(call.companions().state_for(persona->id));
        }
        reply::PersonaContextInput input(std::make_shared<const character::Persona>(*persona),
                                         call.shared_store(), now);
        input.now_activity = reply::now_activity_of(presence);
        input.scene = reply::ContextScene::Proactive;
        const reply::PersonaContext context = reply::build_persona_context(input);
        const json body = {
            {"kind", "greeting"},
            {"context",
             fmt::format("{}\n\n{}\n\n{}", context.full_text, context.situation_text,
                         memory::render_chat_transcript(store, persona->id, now, 6, kTranscriptHeading))},
            {"persona_id", context.persona_id},
            {"scene", "proactive"},
            {"visual", visual},
            {"hour", local_hour(now)},
            {"time_anchor", context.time_anchor},
        };
        spdlog::info("[dispatch] 打招呼(greeting)命令 → /v1/misc kind=greeting");
        auto answer = gateway::gateway_post(*gateway, "/v1/misc", body);
        if (!answer) {
            return std::unexpected(gateway::gateway_error_text(answer.error()));
        }
        if (answer->is_object() && answer->contains("text") && (*answer)["text"].is_string() &&
            !util::trim_white_space((*answer)["text"].get<std::string>()).empty()) {
            greeting = reply::clean_model_text((*answer)["text"].get<std::string>());
        }
        if (greeting.empty()) {
            return std::unexpected(std::string(kNoGreeting));
        }
    }
    util::warn_if_failed(store.meta().set_meta(util::greeting_done_key(persona->id), "1"),
                         "[greeting] 问候槽没记上");
    if (auto session = store.messages().current_session_id(persona->id)) {
        util::warn_if_failed(
            store.messages().insert_message(*session, "assistant", greeting, "", "wechat", "text", "", now),
            "[greeting] 问候没存上");
    }
    if (!block.blocked) {
        spdlog::info("[greeting:{}] 采纳 len={}", tag, util::utf8_char_count(greeting));
    }
    return json(greeting);
}

std::vector<std::string> self_introduction(const character::Persona& persona) {
    return {
        fmt::format(
            "诶，你来啦。我先自我介绍：我叫{}，平时画画、接点插画的活儿，从今天起就住在你这块桌面上啦。",
            persona.name),
        "你忙你的就好，我也忙我的，时不时抬头看看你在不在。",
        "你叫什么呀？",
    };
}

CommandResult onboarding_first_meet_complete(Call& call) {
    const character::Persona persona = call.active_persona();
    storage::Store& store = call.store();
    auto chats = store.messages().count_wechat_messages(persona.id);
    if (!chats) {
        return std::unexpected(chats.error().display());
    }
    if (*chats > 0) {
        return json(nullptr);
    }
    const std::int64_t now = util::now_secs();
    if (auto started = moments::start_initial_history(store, persona.id, now); !started) {
        return std::unexpected(std::move(started.error()));
    }
    auto session = store.messages().current_session_id(persona.id);
    if (!session) {
        return std::unexpected(session.error().display());
    }
    std::vector<platform::CompanionSay> says;
    for (const std::string& text : self_introduction(persona)) {
        auto id = store.messages().insert_message(*session, "assistant", text, "", "wechat", "text", "", now);
        if (!id) {
            return std::unexpected(id.error().display());
        }
        says.push_back(
            {platform::CompanionSayKind::Message, text, persona.id, *id, std::nullopt, std::nullopt});
    }
    const std::string today = util::local_date_string(now);
    if (!store.plans().get_schedule_day(persona.id, today)) {
        const auto hour = (local_hour(now) + 1) % 24;
        if (auto planned = store.plans().upsert_schedule_day(
                persona.id, today, {storage::with_desk_work_clip(storage::new_planned_intent(hour, "画画"))});
            !planned) {
            return std::unexpected(planned.error().display());
        }
    }
    // Paced 700 ms apart from timers, never by pausing the main thread. The
    // timers keep themselves until the last has fired (dropping one cancels it).
    platform::DesktopShell* shell = call.services().shell;
    util::AsyncRuntime* runtime = call.services().runtime;
    auto timers = std::make_shared<std::vector<std::shared_ptr<util::AsyncRuntime::Timer>>>();
    for (std::size_t i = 0; i < says.size() && shell != nullptr; ++i) {
        auto emit = [shell, say = says[i]] {
            shell->run_on_main([shell, say] {
                util::warn_if_failed(platform::emit_companion_say(*shell, say),
                                     "[onboarding] 自我介绍没送达");
            });
        };
        if (i == 0 || runtime == nullptr) {
            emit();
        } else {
            timers->push_back(runtime->after(kIntroPause * static_cast<int>(i), [emit, timers] { emit(); }));
        }
    }
    return json(nullptr);
}

}  // namespace

void bind_greeting_commands(Bodies& bodies) {
    bodies["get_greeting"] = get_greeting;
    bodies["onboarding_first_meet_complete"] = onboarding_first_meet_complete;
}

}  // namespace orvane::commands
