#pragma once
// System notifications. A desktop without a notification server gives an
// error value, never a crash.
//
// Threading: implementations serialise their calls; any thread may notify.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvane::platform {

struct NotifyError {
    enum class Kind {
        // No notification server answers (or no session bus).
        unavailable,
        // The server was reached but did not take the notification.
        failed,
    };
    Kind kind;
    std::string message;
};

// What the desktop lets us do, as reported at start.
enum class NotificationPermission {
    granted,
    unavailable,
};

std::string_view notification_permission_name(NotificationPermission permission);

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual util::Result<void, NotifyError> notify(std::string_view title, std::string_view body) = 0;
    virtual NotificationPermission permission_state() = 0;
    // Acting on one of the notifications shown from now on (a click on it,
    // where the server offers actions) runs the handler, on the thread of the
    // GLib main loop. A server without actions never runs it.
    virtual void set_action_handler(std::function<void()> handler) = 0;
};

}  // namespace orvane::platform
