#pragma once
// One lock per persona for the stored per-persona states (emotional state,
// body, illness ...) that are changed as load, change, save. The Store locks
// its connection for one call only, so without this lock two such sequences
// on one persona interleave and the later save drops the earlier change.
//
// Contract:
//   - Hold it around the whole load-change-save of a stored persona state,
//     including a load that writes the drifted state back.
//   - Re-entrant on one thread: a change of one state that also changes
//     another state of the same persona may nest. Never hold the locks of two
//     personas at once.
//   - Lock order: a persona lock is taken before the Store's connection lock.
//     Never take it inside Store::with_connection.
//   - Keep the body short: store calls and arithmetic, no network request and
//     no wait on another task.
//
// The registry lives for the whole process; entries are never removed (one
// small mutex per persona id ever used). Any thread.

#include <mutex>
#include <string_view>
#include <utility>

namespace orvane::character {

// The process-wide mutex of one persona; the same object for every call with
// the same id.
std::recursive_mutex& persona_state_mutex(std::string_view persona_id);

// Runs `fn` with the persona's lock held and returns what it returns.
template <typename Fn>
decltype(auto) with_persona_state_lock(std::string_view persona_id, Fn&& fn) {
    std::lock_guard<std::recursive_mutex> guard(persona_state_mutex(persona_id));
    return std::forward<Fn>(fn)();
}

}  // namespace orvane::character
