#pragma once
// How the reply rounds wait: the mood delay before a reply and the typing
// pause between bubbles. A round is given a Sleep; empty means the real
// sleep of the calling thread, tests pass one that records and returns.
//
// Threading: the calling task's thread; the rounds run on the async
// runtime's pool, whose tasks may block.

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvane::reply {

using Sleep = std::function<void(std::chrono::milliseconds)>;

// Waits `duration` through `sleep`, or sleeps the thread when it is empty.
void pause_for(const Sleep& sleep, std::chrono::milliseconds duration);

// The pause after a bubble: 400 + floor(u x spread) ms with one fresh u of
// util::random_unit.
std::chrono::milliseconds bubble_pause(std::int64_t spread_ms);

// Spreads of the two pacings: a tool round's text and a promise's bubbles
// (400 to 999 ms), a chat reply's final bubbles (400 to 1199 ms).
inline constexpr std::int64_t kToolRoundPauseSpreadMs = 600;
inline constexpr std::int64_t kReplyPauseSpreadMs = 800;

}  // namespace orvane::reply
