#pragma once
// The states that every thread and task shares, created once by run().
// Each is reference-counted and guarded by its own mutex (store_ready is an
// atomic); users lock per use and hold the lock only to copy or replace.

#include <atomic>
#include <memory>
#include <mutex>

#include "character/companion.h"
#include "character/persona.h"
#include "character/persona_state.h"

namespace orvane::app {

using PersonaState = character::PersonaState;

// Persona id -> companion state, empty at start (it carries its own mutex).
using CompanionMap = character::CompanionStates;

// False until the Store is open; goes to true at most once.
struct StoreReady {
    std::atomic<bool> value{false};
};

struct SharedStates {
    std::shared_ptr<CompanionMap> companions = std::make_shared<CompanionMap>();
    std::shared_ptr<PersonaState> persona = std::make_shared<PersonaState>();
    std::shared_ptr<StoreReady> store_ready = std::make_shared<StoreReady>();
};

}  // namespace orvane::app
