#include "character/round_services.h"

#include <array>
#include <mutex>

namespace orvane::character {

namespace {

constexpr std::array<std::string_view, 4> kSceneNames{"chat", "proactive", "minimal", "decision"};

}  // namespace

std::string_view context_scene_name(ContextScene scene) {
    return kSceneNames.at(static_cast<std::size_t>(scene));
}

std::string ContextTexts::joined() const {
    std::string text = full_text;
    text += "\n\n";
    text += situation_text;
    return text;
}

std::optional<RoundPrompt> round_prompt(const RoundServices& services, storage::Store& store,
                                        CompanionStates& companions, const Persona& persona,
                                        ContextScene scene, std::int64_t now) {
    RoundPrompt prompt;
    {
        std::lock_guard lock(companions.mutex);
        prompt.presence = presence_snapshot(companions.state_for(persona.id));
    }
    if (!services.build_context) {
        return std::nullopt;
    }
    const gateway::LlmOverrides overrides = gateway::llm_overrides();
    prompt.context = services.build_context({persona, store, prompt.presence, now, overrides, scene});
    return prompt;
}

std::string model_answer_text(const nlohmann::json& answer) {
    if (answer.is_object()) {
        if (auto found = answer.find("text"); found != answer.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return {};
}

}  // namespace orvane::character
