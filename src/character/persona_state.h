#pragma once
// The active persona, shared by every thread and task that serves her.
// Reference-counted; lock `mutex` per use and hold it only to copy or
// replace `persona`.
//
// Lock order: this mutex before a per-persona state lock and before the
// Store's connection lock.

#include <mutex>

#include "character/persona.h"

namespace orvane::character {

struct PersonaState {
    std::mutex mutex;
    // The active persona: the built-in default persona at start.
    Persona persona;
};

}  // namespace orvane::character
