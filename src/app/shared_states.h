#pragma once
// The states that every thread and task shares, created once by run().
// Each is reference-counted and guarded by its own mutex (store_ready is an
// atomic). A poisoned state does not exist in C++: users lock per use.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::app {

// Seams until the character model is in the tree: it brings Persona and
// CompanionState; the shared states hold these stand-ins meanwhile.
struct PersonaPending {};
struct CompanionStatePending {};

struct PersonaState {
    std::mutex mutex;
    // The active persona: the built-in default persona at start.
    std::optional<PersonaPending> persona;
};

struct CompanionMap {
    std::mutex mutex;
    // Persona id -> companion state; empty at start.
    std::map<std::string, CompanionStatePending> companions;
};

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
