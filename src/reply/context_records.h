#pragma once
// The records through which the prompt context of the companion travels:
// the input a caller fills before the persona context is built, the
// structured facts the build fills (sent to the gateway as the "context"
// object of "/v1/chat"), and the packaged result with its texts.
//
// Plain values; no locking. A PersonaContextInput belongs to one build on
// one task: the builder fills `facts` in place while the caller keeps the
// input, and copies them into the result at the end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/persona.h"
#include "character/round_services.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

// chat, proactive, minimal, decision; the name travels as "scene".
using character::context_scene_name;
using character::ContextScene;

// What she is doing now, filled by the caller from her current plan slot.
struct NowActivity {
    std::string text;
    std::string screen;  // what the user sees of her on the desktop; may be empty
    std::uint32_t hour = 0;
    bool is_fact = false;  // a settled fact, not a plan

    bool operator==(const NowActivity&) const = default;
};

// One open user event as the prompt shows it.
struct UserEventLine {
    std::string line;
    bool asked = false;  // she has already asked the user about it

    bool operator==(const UserEventLine&) const = default;
};

// The structured context. Field names are the JSON member names under which
// the model turn sends them. Outside the chat scene only `perception` and
// `extra_volatile` are ever filled.
struct ContextFacts {
    std::vector<std::string> user_profile_digest;
    std::vector<std::string> character_memories;
    std::vector<std::string> faint_memories;
    bool has_memories = false;  // not sent
    std::vector<std::string> emotion_lines;
    std::string plan_context;
    std::string economy_injection;
    std::string body_block;
    std::string illness_block;
    std::vector<std::string> user_recent_lines;
    std::string offchat_brief;
    std::vector<std::string> unread_notes;
    std::vector<std::string> promises;
    std::vector<std::string> far_promises;
    std::vector<std::string> done_promises;
    std::vector<std::string> goals;
    std::vector<UserEventLine> user_events;
    std::string now_activity;
    std::string activity_screen;
    std::string trip_mode;  // "errand", "trip", "pending" or empty
    std::string festival;
    std::string avatar_changed;
    std::string return_gap;
    std::string pad_hint;
    std::string perception;
    std::string query;
    std::string extra_volatile;
    std::optional<std::uint32_t> hour;
    bool activity_is_fact = false;
    bool face_engine_ready = false;
    bool has_economy = false;
    bool takes_commission = false;
    bool photo_failed = false;
    bool redpacket_recent = false;
    bool just_replied = false;
    bool no_user_round = false;

    bool operator==(const ContextFacts&) const = default;
};

// What a caller hands the persona context builder.
struct PersonaContextInput {
    // Empty texts, no activity, every flag off, empty facts, scene proactive.
    PersonaContextInput(std::shared_ptr<const character::Persona> persona,
                        std::shared_ptr<storage::Store> store, std::int64_t now);

    std::string perception;
    std::string extra_volatile;
    std::shared_ptr<const character::Persona> persona;  // id, city and economic profile are read
    std::shared_ptr<storage::Store> store;
    std::optional<NowActivity> now_activity;
    std::int64_t now = 0;  // 0 when the clock cannot be read
    bool consume_avatar_notice = false;
    ContextFacts facts;  // filled by the builder
    bool chat_record_hint = false;
    bool just_picked_up = false;
    bool redpacket_recent = false;
    ContextScene scene = ContextScene::Proactive;
};

// The built context.
struct PersonaContext {
    std::string persona_id;  // the persona's id without a leading "human_"
    std::string text_without_state;
    std::string full_text;
    std::string state_text;
    std::string situation_text;
    std::string time_anchor;
    ContextFacts facts;
    std::string scene;
};

// The id the gateway knows the persona by: a leading "human_" removed.
std::string gateway_persona_id(std::string_view persona_id);

}  // namespace orvane::reply
