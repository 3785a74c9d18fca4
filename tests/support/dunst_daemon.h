#pragma once
// A real notification daemon for tests: dunst on the test session's bus and
// display, recording "summary|body" of every notification it receives.
// Only one may own the notification name on a bus: tests that start one run
// alone or check the name first.

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace orvane::test {

inline bool bus_name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

class DunstDaemon {
public:
    static constexpr const char* kName = "org.freedesktop.Notifications";

    DunstDaemon() = default;
    DunstDaemon(const DunstDaemon&) = delete;
    DunstDaemon& operator=(const DunstDaemon&) = delete;
    ~DunstDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (bus_ != nullptr) {
            g_object_unref(bus_);
        }
    }

    // Empty when it runs and owns the name; else what went wrong.
    std::string start() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) {
            return "no session bus";
        }
        // Asking for the name does not start a daemon; a notification would.
        if (bus_name_has_owner(bus_, kName)) {
            return "another notification daemon runs on this bus";
        }
        const std::filesystem::path script = dir_ / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$2\" \"$3\" >> '" << seen_path().string()
                              << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const std::filesystem::path config = dir_ / "dunstrc";
        std::ofstream(config) << "[global]\n    monitor = 0\n    follow = none\n"
                              << "[record]\n    summary = \"*\"\n    script = " << script.string() << "\n";
        std::string program = "dunst";
        std::string flag = "-config";
        std::string config_text = config.string();
        char* argv[] = {program.data(), flag.data(), config_text.data(), nullptr};
        if (posix_spawnp(&pid_, "dunst", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return "dunst not installed";
        }
        for (int i = 0; i < 250 && !bus_name_has_owner(bus_, kName); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return bus_name_has_owner(bus_, kName) ? std::string{} : "dunst did not come up";
    }

    // Every "summary|body" line received so far.
    std::string seen() const {
        std::ifstream file(seen_path());
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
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

private:
    std::filesystem::path seen_path() const { return dir_ / "seen.txt"; }

    TempDir temp_{"orvane-notify"};
    const std::filesystem::path dir_ = temp_.path();
    GDBusConnection* bus_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace orvane::test
