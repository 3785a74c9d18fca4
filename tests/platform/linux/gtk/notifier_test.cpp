// Notifications against the test session's notification server, which
// offers actions, and against buses without one.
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
#include "support/session_notifications.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvane::platform::linux_gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildVariable = "ORVANE_NOTIFIER_CHILD";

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

class NotifierInSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv(kChildVariable) != nullptr) {
            GTEST_SKIP() << "runs in the parent only";
        }
        if (getenv("DISPLAY") == nullptr || getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs the test session (tests/support/in-test-session)";
        }
        ASSERT_EQ(server_.start(), "");
    }

    test::SessionNotifications server_;
};

TEST_F(NotifierInSession, TheServerReceivesTitleAndBody) {
    LibnotifyNotifier notifier;
    EXPECT_EQ(notifier.permission_state(), NotificationPermission::granted);
    auto shown = notifier.notify("Orvane没能启动", "记忆库打不开：钥匙串被拒绝");
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    EXPECT_TRUE(server_.wait_for("Orvane没能启动|记忆库打不开：钥匙串被拒绝")) << server_.seen();
}

TEST_F(NotifierInSession, AClickOnANotificationRunsTheHandlerOnce) {
    LibnotifyNotifier notifier;
    int acted = 0;
    notifier.set_action_handler([&acted] { ++acted; });
    ASSERT_TRUE(notifier.notify("小满", "你今天忙不忙？").has_value());
    ASSERT_TRUE(server_.wait_for("小满|你今天忙不忙？")) << server_.seen();
    const auto received = server_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].actions, std::vector<std::string>{"default"});
    ASSERT_EQ(server_.invoke(received[0].id, "default"), "");
    // The answer arrives through the main context, as the program's main loop runs it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (acted == 0 && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(acted, 1);
    // Closed by the click: nothing more arrives for it.
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(acted, 1);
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
