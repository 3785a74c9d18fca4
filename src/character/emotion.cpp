#include "character/emotion.h"

namespace orvane::character {

EmotionalState default_emotional_state(std::int64_t now) {
    EmotionalState state;
    state.soul.updated_at = now;
    state.updated_at = now;
    return state;
}

}  // namespace orvane::character
