#include "app/panic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "app/child_process.h"
#include "util/result.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_file;
using test::TempDir;

// A fixed offset far from UTC, so a UTC stamp cannot pass for local time.
constexpr const char* kZone = "XYZ-05:30";

class PanicLog : public ::testing::Test {
protected:
    fs::path log_dir() const { return home_.path() / "state" / "com.orvane.app" / "logs"; }
    fs::path log_file() const { return log_dir() / "panic.log"; }

    // Runs `body` in a forked child with the panic hook installed; returns the
    // wait status.
    int run_child(const std::function<void()>& body) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", home_.path().c_str(), 1);
            setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
            setenv("TZ", kZone, 1);
            tzset();
            install_panic_hook();
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    // The local time of the zone now, as the entry writes it.
    static std::string local_now_text() {
        setenv("TZ", kZone, 1);
        tzset();
        time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        unsetenv("TZ");
        tzset();
        return text;
    }

    // Checks one entry "[time] report\n" and returns the report.
    std::string single_entry(const std::string& before, const std::string& after) {
        std::string content = read_file(log_file());
        // "[" + 19 characters of time + "] " + report + "\n", nothing else.
        bool shaped = content.size() > 23 && content[0] == '[' && content.substr(20, 2) == "] " &&
                      content.back() == '\n' && content.find("\n[") == std::string::npos;
        EXPECT_TRUE(shaped) << content;
        if (!shaped) {
            return {};
        }
        std::string stamp = content.substr(1, 19);
        const std::string digit_positions = "dddd-dd-dd dd:dd:dd";
        for (std::size_t i = 0; i < stamp.size(); ++i) {
            bool digit = stamp[i] >= '0' && stamp[i] <= '9';
            EXPECT_EQ(digit, digit_positions[i] == 'd') << stamp;
        }
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        return content.substr(22, content.size() - 23);
    }

    TempDir home_;
};

TEST_F(PanicLog, SegfaultAppendsOneEntryAndDiesOfTheSignal) {
    std::string before = local_now_text();
    int status = run_child([] {
        // An address the compiler cannot see, so it emits a real store.
        volatile std::uintptr_t address = 8;
        *reinterpret_cast<volatile int*>(address) = 1;
    });
    std::string after = local_now_text();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(single_entry(before, after), "fatal signal SIGSEGV (11): invalid memory access");
    EXPECT_EQ(file_mode(log_dir()), 0700u);
    EXPECT_EQ(file_mode(log_file()), 0600u);
}

TEST_F(PanicLog, AbortAppendsOneEntry) {
    std::string before = local_now_text();
    int status = run_child([] { std::abort(); });
    std::string after = local_now_text();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(single_entry(before, after), "fatal signal SIGABRT (6): aborted");
}

TEST_F(PanicLog, UncaughtExceptionIsLoggedOnceNotAgainAsAbort) {
    std::string before = local_now_text();
    int status = run_child([] { std::thread([] { throw std::runtime_error("worker broke"); }).join(); });
    std::string after = local_now_text();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(single_entry(before, after),
              "terminate called after an uncaught exception: std::runtime_error: worker broke");
}

TEST_F(PanicLog, ExplicitPanicCarriesLocationAndMessage) {
    std::string before = local_now_text();
    int status = run_child([] { panic("内置默认人设应当合法"); });
    std::string after = local_now_text();
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string report = single_entry(before, after);
    EXPECT_TRUE(report.starts_with("panicked at ")) << report;
    EXPECT_NE(report.find("panic_test.cpp:"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with(":\n内置默认人设应当合法")) << report;
}

TEST_F(PanicLog, TaskExceptionEndsOnlyTheTask) {
    int status = run_child([] {
        util::Result<int, TaskPanic> outcome;
        std::thread([&] {
            outcome = run_isolated([]() -> int { throw std::logic_error("job failed"); });
        }).join();
        bool ok = !outcome && outcome.error().description == "std::logic_error: job failed";
        auto fine = run_isolated([] { return 7; });
        _exit(ok && fine && *fine == 7 ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string report = single_entry("0000", "9999");
    EXPECT_EQ(report, "panicked in a background task: std::logic_error: job failed");
}

TEST_F(PanicLog, TightensAnExistingDirectoryAndItsFiles) {
    fs::create_directories(log_dir());
    chmod(log_dir().c_str(), 0755);
    fs::path other = log_dir() / "Orvane.log";
    { std::ofstream(other) << "old"; }
    chmod(other.c_str(), 0644);
    fs::path nested = log_dir() / "nested";
    fs::create_directory(nested);
    chmod(nested.c_str(), 0755);
    fs::path outside = home_.path() / "outside";
    { std::ofstream(outside) << "x"; }
    chmod(outside.c_str(), 0644);
    fs::create_symlink(outside, log_dir() / "link");
    { std::ofstream(log_file()) << "[2020-01-01 00:00:00] earlier\n"; }
    chmod(log_file().c_str(), 0644);

    int status = run_child([] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(file_mode(log_dir()), 0700u);
    EXPECT_EQ(file_mode(other), 0600u);
    EXPECT_EQ(file_mode(log_file()), 0600u);
    EXPECT_EQ(file_mode(nested), 0755u);
    EXPECT_EQ(file_mode(outside), 0644u);
    std::string content = read_file(log_file());
    EXPECT_TRUE(content.starts_with("[2020-01-01 00:00:00] earlier\n["));
    EXPECT_TRUE(content.ends_with("] fatal signal SIGABRT (6): aborted\n"));
}

// Another name of a file, or a logs folder that is a link, belongs to
// someone else: a panic changes neither that file's mode nor writes there.
TEST_F(PanicLog, WritesNothingThroughALinkedFolderOrAnotherName) {
    const fs::path theirs = home_.path() / "theirs";
    fs::create_directories(theirs);
    chmod(theirs.c_str(), 0755);
    const fs::path notes = theirs / "notes.txt";
    { std::ofstream(notes) << "their notes"; }
    chmod(notes.c_str(), 0644);

    fs::create_directories(log_dir());
    fs::create_hard_link(notes, log_dir() / "kept.txt");
    ASSERT_TRUE(WIFSIGNALED(run_child([] { std::abort(); })));
    EXPECT_EQ(file_mode(notes), 0644u);
    EXPECT_NE(read_file(log_file()).find("fatal signal SIGABRT"), std::string::npos);

    fs::remove_all(log_dir());
    fs::create_directory_symlink(theirs, log_dir());
    ASSERT_TRUE(WIFSIGNALED(run_child([] { std::abort(); })));
    EXPECT_EQ(file_mode(theirs), 0755u);
    EXPECT_FALSE(fs::exists(theirs / "panic.log"));
    EXPECT_EQ(file_mode(notes), 0644u);
    EXPECT_EQ(read_file(notes), "their notes");
}

}  // namespace
}  // namespace orvane::app
