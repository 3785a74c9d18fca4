#pragma once
// Assembly of the application: the shared states, the plug-ins in their
// order, the log, and the event loop that runs the set-up routine.

#include <memory>

#include "app/window_system.h"
#include "platform/notifier.h"

namespace orvane::app {

// What the executable brings that the core cannot link (the window system,
// libnotify). Owned by run() for the whole process.
struct AppPlatform {
    std::unique_ptr<WindowSystem> window_system;
    std::unique_ptr<platform::Notifier> notifier;
};

// Returns the exit code when the event loop ends, or at once (0) when another
// instance runs and took the hand-over. The panic hook is installed before.
int run(AppPlatform platform);

}  // namespace orvane::app
