// Notifications against a real notification daemon (dunst on the test
// session's bus and display), and against buses without one.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk/libnotify_notifier.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvane::platform::linux_gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildVariable = "ORVANE_NOTIFIER_CHILD";

std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Spawns `argv` with the environment of this process plus `overrides` (an
// empty value removes the variable); returns the wait status.
int run_and_wait(std::vector<std::string> argv, const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (!overrides.contains(text.substr(0, text.find('=')))) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        if (!value.empty()) {
            env.push_back(name + "=" + value);
        }
    }
    std::vector<char*> argv_pointers;
    for (auto& arg : argv) {
        argv_pointers.push_back(arg.data());
    }
    argv_pointers.push_back(nullptr);
    std::vector<char*> env_pointers;
    for (auto& entry : env) {
        env_pointers.push_back(entry.data());
    }
    env_pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, argv_pointers.data(), env_pointers.data()) !=
        0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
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

class NotifierWithDunst : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv(kChildVariable) != nullptr) {
            GTEST_SKIP() << "runs in the parent only";
        }
        if (getenv("DISPLAY") == nullptr || getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs the test session (tests/support/in-test-session)";
        }
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus_, nullptr);
        // Asking for the name does not start a daemon; a notification would.
        ASSERT_FALSE(name_has_owner(bus_, "org.freedesktop.Notifications"))
            << "another notification daemon runs on this bus";

        fs::path script = dir_ / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$2\" \"$3\" >> '"
                              << (dir_ / "seen.txt").string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        config_ = dir_ / "dunstrc";
        std::ofstream(config_) << "[global]\n    monitor = 0\n    follow = none\n"
                               << "[record]\n    summary = \"*\"\n    script = " << script.string() << "\n";

        std::string program = "dunst";
        std::string flag = "-config";
        std::string config = config_.string();
        char* argv[] = {program.data(), flag.data(), config.data(), nullptr};
        ASSERT_EQ(posix_spawnp(&dunst_, "dunst", nullptr, nullptr, argv, environ), 0)
            << "dunst not installed";
        for (int i = 0; i < 250 && !name_has_owner(bus_, "org.freedesktop.Notifications"); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(name_has_owner(bus_, "org.freedesktop.Notifications")) << "dunst did not come up";
    }

    void TearDown() override {
        if (dunst_ > 0) {
            kill(dunst_, SIGTERM);
            waitpid(dunst_, nullptr, 0);
        }
        if (bus_ != nullptr) {
            g_object_unref(bus_);
        }
    }

    bool wait_for_record(const std::string& line) {
        for (int i = 0; i < 250; ++i) {
            if (read_text(dir_ / "seen.txt").find(line) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    GDBusConnection* bus_ = nullptr;
    pid_t dunst_ = -1;
    test::TempDir temp_{"orvane-notify"};
    const fs::path dir_ = temp_.path();
    fs::path config_;
};

TEST_F(NotifierWithDunst, TheDaemonReceivesTitleAndBody) {
    LibnotifyNotifier notifier;
    EXPECT_EQ(notifier.permission_state(), NotificationPermission::granted);
    auto shown = notifier.notify("Orvane没能启动", "记忆库打不开：钥匙串被拒绝");
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    EXPECT_TRUE(wait_for_record("Orvane没能启动|记忆库打不开：钥匙串被拒绝")) << read_text(dir_ / "seen.txt");
}

// Run by the test below in a child whose bus has no notification server.
TEST(NotifierWithoutServer, ChildReportsUnavailable) {
    if (getenv(kChildVariable) == nullptr) {
        GTEST_SKIP() << "runs in a child process only";
    }
    LibnotifyNotifier notifier;
    EXPECT_EQ(notifier.permission_state(), NotificationPermission::unavailable);
    auto shown = notifier.notify("Orvane", "nobody listens");
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().kind, NotifyError::Kind::unavailable);
    EXPECT_FALSE(shown.error().message.empty());
}

TEST(NotifierWithoutServer, GivesAnErrorOnAnEmptyBusAndWithoutABus) {
    if (getenv(kChildVariable) != nullptr) {
        GTEST_SKIP() << "runs in the parent only";
    }
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=NotifierWithoutServer.ChildReportsUnavailable";

    // A bus of our own whose only service folder is empty, so nothing can be
    // started for the notification name.
    test::TempDir temp("orvane-bus");
    const fs::path dir = temp.path();
    fs::create_directory(dir / "services");
    fs::path config = dir / "session.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir="
        << dir.string() << "</listen><servicedir>" << (dir / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    int empty_bus = run_and_wait({"dbus-run-session", "--config-file=" + config.string(), "--", self, filter},
                                 {{kChildVariable, "1"}});
    EXPECT_TRUE(WIFEXITED(empty_bus) && WEXITSTATUS(empty_bus) == 0) << "status " << empty_bus;

    // No bus at all (and no display to start one from).
    int no_bus =
        run_and_wait({self, filter}, {{kChildVariable, "1"},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "none").string()},
                                      {"DISPLAY", ""}});
    EXPECT_TRUE(WIFEXITED(no_bus) && WEXITSTATUS(no_bus) == 0) << "status " << no_bus;
}

}  // namespace
}  // namespace orvane::platform::linux_gtk
