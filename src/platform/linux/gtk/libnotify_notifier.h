#pragma once
// Notifications through libnotify on the session bus.
//
// Threading: calls are serialised by an internal mutex; each call blocks
// until the server answers (D-Bus default time-out). Where the server offers
// actions and a handler is set, each notification carries the "default" one
// (a click on it); the server's answer arrives through the default GLib main
// context, so the main loop must run for the action handler to be called.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/notifier.h"
#include "util/result.h"

namespace orvane::platform::linux_gtk {

class LibnotifyNotifier final : public Notifier {
public:
    LibnotifyNotifier();
    util::Result<void, NotifyError> notify(std::string_view title, std::string_view body) override;
    NotificationPermission permission_state() override;
    void set_action_handler(std::function<void()> handler) override;

    // Shared with the notifications still on screen, which may outlive the notifier.
    struct ActionTarget {
        std::mutex mutex;
        std::function<void()> handler;
    };

private:
    util::Result<void, NotifyError> ensure_initialised();
    bool server_offers_actions();

    std::mutex mutex_;
    std::shared_ptr<ActionTarget> action_target_ = std::make_shared<ActionTarget>();
    std::optional<bool> server_offers_actions_;  // asked once the server first answers
};

}  // namespace orvane::platform::linux_gtk
