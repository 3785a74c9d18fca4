#include "platform/linux/gtk/libnotify_notifier.h"

#include <libnotify/notify.h>

#include <string>

#include "util/app_identity.h"
#include "util/result.h"

namespace orvane::platform::linux_gtk {

namespace {

std::string take_error_message(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) {
        g_error_free(error);
    }
    return message;
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier() = default;

util::Result<void, NotifyError> LibnotifyNotifier::ensure_initialised() {
    if (notify_is_initted()) {
        return {};
    }
    static const std::string app_name(kAppName);
    if (!notify_init(app_name.c_str())) {
        return std::unexpected(NotifyError{NotifyError::Kind::unavailable, "notify_init failed"});
    }
    return {};
}

util::Result<void, NotifyError> LibnotifyNotifier::notify(std::string_view title, std::string_view body) {
    std::lock_guard lock(mutex_);
    if (auto ready = ensure_initialised(); !ready) {
        return ready;
    }
    std::string title_text(title);
    std::string body_text(body);
    NotifyNotification* notification =
        notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
    if (notification == nullptr) {
        return std::unexpected(NotifyError{NotifyError::Kind::failed, "notify_notification_new failed"});
    }
    GError* error = nullptr;
    gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
        // Without a server libnotify reports a D-Bus error here (no owner of
        // the name, or no bus at all).
        return std::unexpected(NotifyError{NotifyError::Kind::unavailable, take_error_message(error)});
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    return {};
}

NotificationPermission LibnotifyNotifier::permission_state() {
    std::lock_guard lock(mutex_);
    if (!ensure_initialised()) {
        return NotificationPermission::unavailable;
    }
    char* name = nullptr;
    gboolean reachable = notify_get_server_info(&name, nullptr, nullptr, nullptr);
    g_free(name);
    return reachable ? NotificationPermission::granted : NotificationPermission::unavailable;
}

}  // namespace orvane::platform::linux_gtk
