#pragma once
// A private session bus with a gnome-keyring daemon of its own, for a child
// program that must meet a keyring in a given state (its login collection
// locked, then unlocked again). The bus's services get no display, so an
// unlock prompt cannot be shown: a locked collection stays locked until
// unlock() is called. Or, with start_silent(), a Secret Service that never
// answers, as a keyring whose prompt nobody answers. The bus and the service
// end with this object.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace orvane::test {

class PrivateKeyring {
public:
    PrivateKeyring() = default;
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;
    ~PrivateKeyring() {
        if (pid_t daemon = keyring_pid(); daemon > 0) {
            ::kill(daemon, SIGTERM);
        }
        if (bus_pid_ > 0) {
            ::kill(bus_pid_, SIGTERM);
        }
    }

    // Empty when the bus runs with an unlocked login keyring; else what failed.
    std::string start() {
        if (std::string failed = start_bus(); !failed.empty()) {
            return failed;
        }
        if (!keyring_daemon(false)) {
            return "gnome-keyring-daemon did not start";
        }
        return {};
    }

    // Empty when the bus runs with a Secret Service that takes calls and
    // answers none; else what failed.
    std::string start_silent() {
        if (std::string failed = start_bus(); !failed.empty()) {
            return failed;
        }
        const std::string script = std::string(ORVANE_TEST_SUPPORT_DIR) + "/silent-secret-service";
        if (!run(daemon_env(true) + " '" + script + "' >/dev/null 2>&1 &")) {
            return "the silent Secret Service did not start";
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (keyring_pid() <= 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return "the silent Secret Service did not take its name";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }

    // The environment entry that points a child at this bus.
    std::string bus_entry() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

    bool lock() const {
        return run(
            daemon_env(true) +
            " gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
            " --method org.freedesktop.Secret.Service.Lock"
            " \"['/org/freedesktop/secrets/collection/login']\" >/dev/null");
    }

    // A new daemon takes over with the (empty) login password, as a login does.
    bool unlock() const { return keyring_daemon(true); }

private:
    std::string start_bus() {
        std::filesystem::create_directories(dir_.path() / "run");
        std::filesystem::create_directories(dir_.path() / "data");
        std::filesystem::create_directories(control_dir());
        std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
        std::filesystem::permissions(control_dir(), std::filesystem::perms::owner_all);
        const std::string command =
            daemon_env(false) + " dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1";
        FILE* bus = ::popen(command.c_str(), "r");
        char address[512] = {};
        long pid = 0;
        if (bus == nullptr || std::fgets(address, sizeof address, bus) == nullptr ||
            std::fscanf(bus, "%ld", &pid) != 1) {
            if (bus != nullptr) {
                ::pclose(bus);
            }
            return "dbus-daemon did not start";
        }
        ::pclose(bus);
        address_ = address;
        address_.erase(address_.find_last_not_of("\r\n") + 1);
        bus_pid_ = static_cast<pid_t>(pid);
        return {};
    }

    std::filesystem::path control_dir() const { return dir_.path() / "run" / "keyring"; }

    std::string daemon_env(bool with_bus) const {
        std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY NO_AT_BRIDGE=1 XDG_RUNTIME_DIR='" +
                          (dir_.path() / "run").string() + "' XDG_DATA_HOME='" +
                          (dir_.path() / "data").string() + "'";
        if (with_bus) {
            env += " DBUS_SESSION_BUS_ADDRESS='" + address_ + "'";
        }
        return env;
    }

    bool keyring_daemon(bool replace) const {
        return run("printf '\\n' | " + daemon_env(true) + " gnome-keyring-daemon" +
                   (replace ? " --replace" : "") + " --unlock --components=secrets --control-directory='" +
                   control_dir().string() + "' >/dev/null 2>&1");
    }

    // The process that owns the Secret Service name on this bus.
    pid_t keyring_pid() const {
        if (address_.empty()) {
            return -1;
        }
        const std::string command =
            daemon_env(true) +
            " gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
            " --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets"
            " 2>/dev/null";
        FILE* reply = ::popen(command.c_str(), "r");
        long pid = -1;
        if (reply != nullptr) {
            if (std::fscanf(reply, "(uint32 %ld,)", &pid) != 1) {
                pid = -1;
            }
            ::pclose(reply);
        }
        return static_cast<pid_t>(pid);
    }

    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    TempDir dir_{"orvane-keyring"};
    std::string address_;
    pid_t bus_pid_ = -1;
};

}  // namespace orvane::test
