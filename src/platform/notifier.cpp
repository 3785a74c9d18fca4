#include "platform/notifier.h"

namespace orvane::platform {

std::string_view notification_permission_name(NotificationPermission permission) {
    switch (permission) {
        case NotificationPermission::granted:
            return "granted";
        case NotificationPermission::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

}  // namespace orvane::platform
