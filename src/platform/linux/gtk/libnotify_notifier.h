#pragma once
// Notifications through libnotify on the session bus.
//
// Threading: calls are serialised by an internal mutex; each call blocks
// until the server answers (D-Bus default time-out).

#include <mutex>

#include "platform/notifier.h"
#include "util/result.h"

namespace orvane::platform::linux_gtk {

class LibnotifyNotifier final : public Notifier {
public:
    LibnotifyNotifier();
    util::Result<void, NotifyError> notify(std::string_view title, std::string_view body) override;
    NotificationPermission permission_state() override;

private:
    util::Result<void, NotifyError> ensure_initialised();

    std::mutex mutex_;
};

}  // namespace orvane::platform::linux_gtk
