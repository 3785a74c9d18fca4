// The real program on the test session, started where it cannot go on (its
// data folder on a full disk): the user learns why it stopped, from a
// notification or, with no notification server, from a window of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/child_process.h"
#include "support/full_disk.h"
#include "support/session_notifications.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "support/x11_probe.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartFailureProgram : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = orvane_binary();
        if (std::string why = program_unavailable(binary_); !why.empty()) {
            GTEST_SKIP() << why;
        }
        prepare_program_home(home_.path());
    }

    // Her data folder on a disk with no room left; empty, or why it is not.
    std::string fill_data_disk() {
        disk_ = std::make_unique<FullDisk>(data_dir());
        return disk_->error();
    }

    fs::path data_dir() const { return home_.path() / ".local/share/com.orvane.app"; }

    // What the user is told, naming the folder whose disk is full.
    std::string full_disk_text() const {
        return "磁盘满了，Orvane 这次没能启动：" + data_dir().string() +
               " 所在的磁盘上已经没有空间。在这块磁盘上腾出一些空间，再打开 Orvane 就好，记忆都还在。";
    }
    // The line the log and standard error get.
    std::string full_disk_line() const {
        return "[app] 启动失败（single-instance）: record the socket in " +
               (data_dir() / "instance.lock").string() + ": No space left on device｜" + full_disk_text();
    }

    TempDir home_;
    fs::path binary_;
    std::unique_ptr<FullDisk> disk_;
};

// The notification carries nothing to click that would open a chat that is not
// there. The reason is in the log where the log can be written, and on
// standard error either way.
TEST_F(StartFailureProgram, AStartOnAFullDiskTellsTheUserWhyItStopped) {
    if (std::string no_disk = fill_data_disk(); !no_disk.empty()) {
        GTEST_SKIP() << "no full disk to start on: " << no_disk;
    }
    struct Case {
        const char* name;
        fs::path state_home;
        bool log_written;
    };
    const std::vector<Case> cases = {
        {"the log elsewhere", home_.path() / ".local/state", true},
        {"the log on the full disk too", data_dir() / "state", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionNotifications notifications;
        ASSERT_EQ(notifications.start(), "");
        Child program(binary_, program_environment(home_.path(), {"XDG_STATE_HOME=" + c.state_home.string()}),
                      home_.path() / "program.out", home_.path() / "work");
        auto status = program.wait_for(30s);
        ASSERT_TRUE(status) << program.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program.output();

        EXPECT_TRUE(notifications.wait_for("Orvane没能启动|" + full_disk_text() + "\n"))
            << notifications.seen();
        for (const ReceivedNotification& shown : notifications.received()) {
            EXPECT_TRUE(shown.actions.empty()) << shown.body;
        }
        EXPECT_NE(program.output().find(full_disk_line() + "\n"), std::string::npos) << program.output();
        const std::string log = read_file(c.state_home / "com.orvane.app/logs/Orvane.log");
        EXPECT_EQ(log.find(full_disk_line()) != std::string::npos, c.log_written) << log;
    }
}

TEST_F(StartFailureProgram, WithoutANotificationServerAWindowOfItsOwnSaysWhy) {
    if (std::string no_disk = fill_data_disk(); !no_disk.empty()) {
        GTEST_SKIP() << "no full disk to start on: " << no_disk;
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_.path() / "no-bus").string();
    Child program(binary_, program_environment(home_.path(), {no_bus}), home_.path() / "program.out",
                  home_.path() / "work");

    Window shown = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shown == 0 && std::chrono::steady_clock::now() < deadline && !program.wait_for(0ms)) {
        for (const auto& [window, title] : managed_windows_of(x, program.pid())) {
            if (title == "Orvane没能启动") {
                shown = window;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(shown, 0u) << program.output();
    EXPECT_NE(program.output().find("[notify] start failure not shown: "), std::string::npos)
        << program.output();
    EXPECT_NE(program.output().find(full_disk_line()), std::string::npos) << program.output();
    EXPECT_FALSE(program.wait_for(0ms)) << "the window waits for the user";

    request_close(x, shown);
    auto status = program.wait_for(15s);
    ASSERT_TRUE(status) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program.output();
    XCloseDisplay(x);
}

TEST_F(StartFailureProgram, AStartWithoutADisplaySaysSoInANotification) {
    SessionNotifications notifications;
    ASSERT_EQ(notifications.start(), "");
    Child program(binary_, program_environment(home_.path(), {"DISPLAY=", "WAYLAND_DISPLAY="}),
                  home_.path() / "program.out", home_.path() / "work");
    auto status = program.wait_for(30s);
    ASSERT_TRUE(status) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program.output();
    EXPECT_TRUE(notifications.wait_for("Orvane没能启动|Orvane 连不上桌面的显示，这次没能启动。"))
        << notifications.seen();
    EXPECT_NE(program.output().find("[app] 启动失败（display）: cannot open the X11 display"),
              std::string::npos)
        << program.output();
}

}  // namespace
}  // namespace orvane::test
