#pragma once
// What the character's own model rounds (the hunger decision, the friends'
// invitations) need of the running application: the gateway, the pages'
// events, the async runtime, and the persona context of their prompts.
//
// The persona context is built by the chat reply pipeline, a layer above
// this one; it plugs its builder in here. A round given no builder does not
// ask the model.
//
// Ownership: a RoundServices is copied into every task; the gateway context,
// the event sink and the runtime it names are not owned and must outlive the
// rounds (the application keeps them for the process).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "character/persona.h"
#include "gateway/gateway.h"
#include "platform/event_sink.h"
#include "util/async_runtime.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {

enum class ContextScene : std::uint8_t { Chat, Proactive, Minimal, Decision };

// "chat", "proactive", "minimal", "decision": the scene as the gateway reads it.
std::string_view context_scene_name(ContextScene scene);

// What a prompt context is built from; the references live for the call.
struct ContextRequest {
    const Persona& persona;
    storage::Store& store;
    const Presence& presence;
    std::int64_t now = 0;
    const gateway::LlmOverrides& overrides;
    ContextScene scene = ContextScene::Proactive;
};

// The texts of a persona context that the rounds send.
struct ContextTexts {
    std::string full_text;       // who she is, her rules and her state
    std::string situation_text;  // what is special about this moment
    std::string time_anchor;     // the time line and, when known, the weather line

    // A request's "context": the full text, a blank line, the situation text.
    std::string joined() const;
};

// Never fails: a lookup that fails leaves its block out.
using ContextBuilder = std::function<ContextTexts(const ContextRequest&)>;

// A round's answer text: the answer's string member "text", empty without one.
std::string model_answer_text(const nlohmann::json& answer);

struct RoundServices {
    gateway::GatewayContext& gateway;
    platform::EventSink& events;
    util::AsyncRuntime& runtime;
    ContextBuilder build_context;
};

// What a round's prompt starts from: her presence now (her state created
// when the map has none) and the persona context built for the scene.
struct RoundPrompt {
    Presence presence;
    ContextTexts context;
};

// None when no context builder is plugged in. Locks the map only for the snapshot.
std::optional<RoundPrompt> round_prompt(const RoundServices& services, storage::Store& store,
                                        CompanionStates& companions, const Persona& persona,
                                        ContextScene scene, std::int64_t now);

}  // namespace orvane::character
