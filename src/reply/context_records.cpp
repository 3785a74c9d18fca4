#include "reply/context_records.h"

#include <utility>

namespace orvane::reply {

PersonaContextInput::PersonaContextInput(std::shared_ptr<const character::Persona> persona,
                                         std::shared_ptr<storage::Store> store, std::int64_t now)
    : persona(std::move(persona)), store(std::move(store)), now(now) {}

std::string gateway_persona_id(std::string_view persona_id) {
    constexpr std::string_view kPrefix = "human_";
    if (persona_id.starts_with(kPrefix)) {
        persona_id.remove_prefix(kPrefix.size());
    }
    return std::string(persona_id);
}

}  // namespace orvane::reply
