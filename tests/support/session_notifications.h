#pragma once
// The test session's notification server (tests/support/notification-server):
// what it received since this helper started, and acting on a notification
// as a click on it would. The server offers actions, as a desktop's does.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

struct ReceivedNotification {
    std::uint32_t id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // the action keys
};

class SessionNotifications {
public:
    static constexpr const char* kName = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kControl = "com.orvane.test.Notifications";

    SessionNotifications() = default;
    SessionNotifications(const SessionNotifications&) = delete;
    SessionNotifications& operator=(const SessionNotifications&) = delete;
    ~SessionNotifications() {
        if (bus_ != nullptr) {
            g_object_unref(bus_);
        }
    }

    // Empty when the session's server answers; else what is wrong. Only
    // notifications received from now on count.
    std::string start() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) {
            return "no session bus";
        }
        std::string error;
        const auto before = fetch(error);
        if (!error.empty()) {
            return "the test session's notification server does not answer: " + error;
        }
        skip_ = before.size();
        return {};
    }

    std::vector<ReceivedNotification> received() const {
        std::string error;
        auto all = fetch(error);
        return std::vector<ReceivedNotification>(
            all.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, all.size())), all.end());
    }

    // Every "summary|body" line received so far.
    std::string seen() const {
        std::string text;
        for (const auto& n : received()) {
            text += n.summary + "|" + n.body + "\n";
        }
        return text;
    }

    bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Acts on the notification as a click would; empty, or the server's refusal.
    std::string invoke(std::uint32_t id, const std::string& action_key) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kName, kPath, kControl, "Invoke",
                                                      g_variant_new("(us)", id, action_key.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            std::string message = error != nullptr ? error->message : "no reply";
            g_clear_error(&error);
            return message;
        }
        g_variant_unref(reply);
        return {};
    }

private:
    std::vector<ReceivedNotification> fetch(std::string& failure) const {
        std::vector<ReceivedNotification> out;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kName, kPath, kControl, "Received", nullptr,
                                                      G_VARIANT_TYPE("(a(ussas))"), G_DBUS_CALL_FLAGS_NONE,
                                                      5000, nullptr, &error);
        if (reply == nullptr) {
            failure = error != nullptr ? error->message : "no reply";
            g_clear_error(&error);
            return out;
        }
        GVariantIter* items = nullptr;
        g_variant_get(reply, "(a(ussas))", &items);
        guint32 id = 0;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariantIter* actions = nullptr;
        while (g_variant_iter_loop(items, "(u&s&sas)", &id, &summary, &body, &actions)) {
            ReceivedNotification n{id, summary, body, {}};
            const gchar* key = nullptr;
            while (g_variant_iter_loop(actions, "&s", &key)) {
                n.actions.emplace_back(key);
            }
            out.push_back(std::move(n));
        }
        g_variant_iter_free(items);
        g_variant_unref(reply);
        return out;
    }

    GDBusConnection* bus_ = nullptr;
    std::size_t skip_ = 0;
};

}  // namespace orvane::test
