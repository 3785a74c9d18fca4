#include "platform/linux/gtk/libnotify_notifier.h"

#include <libnotify/notify.h>

#include <string>
#include <string_view>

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

// A user text: desktops that list a notification's actions show it.
constexpr const char* kOpenChatLabel = "打开聊天";

void on_default_action(NotifyNotification*, char*, gpointer data) {
    auto& target = *static_cast<std::shared_ptr<LibnotifyNotifier::ActionTarget>*>(data);
    std::function<void()> handler;
    {
        std::lock_guard lock(target->mutex);
        handler = target->handler;
    }
    if (handler) {
        handler();
    }
}

void release_when_closed(NotifyNotification* notification, gpointer) {
    // Not inside its own signal's emission: once that is over.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer kept) {
            g_object_unref(kept);
            return G_SOURCE_REMOVE;
        },
        notification, nullptr);
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier() = default;

void LibnotifyNotifier::set_action_handler(std::function<void()> handler) {
    std::lock_guard lock(action_target_->mutex);
    action_target_->handler = std::move(handler);
}

bool LibnotifyNotifier::server_offers_actions() {
    if (!server_offers_actions_) {
        GList* caps = notify_get_server_caps();
        if (caps == nullptr) {
            return false;  // not answered: asked again next time
        }
        bool offers = false;
        for (GList* cap = caps; cap != nullptr; cap = cap->next) {
            offers = offers || std::string_view(static_cast<const char*>(cap->data)) == "actions";
        }
        g_list_free_full(caps, g_free);
        server_offers_actions_ = offers;
    }
    return *server_offers_actions_;
}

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
    // Without a handler there is nothing to offer: a start that failed says
    // so with no "打开聊天" beside it.
    bool handled = false;
    {
        std::lock_guard target_lock(action_target_->mutex);
        handled = static_cast<bool>(action_target_->handler);
    }
    const bool acts = handled && server_offers_actions();
    if (acts) {
        notify_notification_add_action(notification, "default", kOpenChatLabel, on_default_action,
                                       new std::shared_ptr<ActionTarget>(action_target_), [](gpointer data) {
                                           delete static_cast<std::shared_ptr<ActionTarget>*>(data);
                                       });
    }
    GError* error = nullptr;
    gboolean shown = notify_notification_show(notification, &error);
    if (acts && shown) {
        // Kept until the server closes it: its action arrives on this object.
        g_signal_connect(notification, "closed", G_CALLBACK(release_when_closed), nullptr);
    } else {
        g_object_unref(notification);
    }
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
