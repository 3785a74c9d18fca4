#include "character/persona_locks.h"

#include <map>
#include <string>

namespace orvane::character {

std::recursive_mutex& persona_state_mutex(std::string_view persona_id) {
    // Leaked on purpose: background tasks may still take a persona lock while
    // static objects are destroyed at exit. std::map nodes never move, so the
    // returned reference stays valid.
    static auto* registry_mutex = new std::mutex;
    static auto* registry = new std::map<std::string, std::recursive_mutex, std::less<>>;
    std::lock_guard<std::mutex> guard(*registry_mutex);
    auto it = registry->find(persona_id);
    if (it == registry->end()) {
        it = registry->try_emplace(std::string(persona_id)).first;
    }
    return it->second;
}

}  // namespace orvane::character
