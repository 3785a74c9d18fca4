#pragma once
// Background work that must not compete with the user's: the calling thread
// gets the lowest CPU priority and the idle I/O class. Other threads of the
// process keep theirs.

namespace orvane::platform {

// Best effort: a refusal leaves the thread as it was.
void lower_current_thread_priority();

}  // namespace orvane::platform
