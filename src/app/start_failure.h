#pragma once
// A start that cannot go on before her first window: the one way it tells the
// user why, whichever step stopped it. Started from the menu, an exit code
// and a line on standard error reach nobody.
//
// Threading: main thread, once, as the start gives up.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/notifier.h"
#include "platform/posix/single_instance.h"

namespace orvane::app {

inline constexpr std::string_view kStartFailedTitle = "Orvane没能启动";

struct StartFailure {
    // For the log: what failed and the system's own words.
    std::string what;
    std::string detail;
    // For the user: what happened and what to do, in her words.
    std::string user_text;
};

// Where the user is told, in this order of preference.
struct StartFailureOutlets {
    platform::Notifier* notifier = nullptr;
    // A small window of its own with the text, shown until the user closes it;
    // false when there is no display. Empty in builds without one.
    std::function<bool(std::string_view title, std::string_view body)> message_window;
};

// The guard could not be set up or the running program did not answer.
// `log_dir` is where the user may read the details.
StartFailure single_instance_failure(const platform::SingleInstanceError& error,
                                     const std::filesystem::path& log_dir);
// No window system to show her windows on.
StartFailure no_display_failure(std::string detail);
// A restart (after an update or a reset) could not start the program again.
StartFailure restart_failure(std::string detail);
// The memory did not open and the recovery window could not show why.
StartFailure recovery_failure(std::string detail, std::string_view user_text);

// Logs the failure to the log's file where one is open and can take it, and
// to standard error in any case; then shows it as a notification, or in the
// message window where no notification is shown. Returns the exit code, 1.
// Set the log up first where this start may own it.
int stop_start(const StartFailure& failure, const StartFailureOutlets& outlets);

}  // namespace orvane::app
