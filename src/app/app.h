#pragma once
// Assembly of the application: the shared states, the plug-ins in their
// order, the log, and the event loop that runs the set-up routine.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/window_system.h"
#include "platform/desktop_probe.h"
#include "platform/key_store.h"
#include "platform/notifier.h"
#include "util/result.h"

namespace orvane::app {

// What the executable brings that the core cannot link (the window system,
// libnotify). Owned by run() for the whole process.
struct AppPlatform {
    std::unique_ptr<WindowSystem> window_system;
    std::unique_ptr<platform::Notifier> notifier;
    // Chooses and opens the key store for the data directory (Secret Service
    // or the private-file backend); empty in builds without one.
    std::function<util::Result<std::unique_ptr<platform::KeyStore>, platform::KeyStoreError>(
        const std::filesystem::path& data_dir)>
        open_key_store;
    // What the user has in front on the desktop; none where it cannot be read.
    std::shared_ptr<platform::DesktopProbe> desktop_probe;
    // A start that stops before her windows shows why here where no
    // notification is shown (see StartFailureOutlets); empty without one.
    std::function<bool(std::string_view title, std::string_view body)> message_window;
};

// Returns the exit code when the event loop ends, or at once: 0 when another
// instance runs and took the hand-over, 1 when the start cannot go on (the
// user is told why). The panic hook is installed before.
int run(AppPlatform platform);

}  // namespace orvane::app
