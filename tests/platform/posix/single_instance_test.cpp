#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string test_read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class SingleInstanceTest : public ::testing::Test {
protected:
    bool wait_for_calls(int expected) {
        for (int i = 0; i < 200 && calls_.load() < expected; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return calls_.load() == expected;
    }

    std::unique_ptr<SingleInstance> primary() {
        auto outcome = SingleInstance::acquire(data_, dir_, [this](const std::string& request) {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            ++calls_;
        });
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message);
        if (!outcome) {
            return nullptr;
        }
        EXPECT_NE(*outcome, nullptr) << "handed over instead of becoming the first";
        return std::move(*outcome);
    }

    sockaddr_un socket_address() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (dir_ / "com.orvane.app.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    }

    test::TempDir temp_{"orvane-instance"};
    const fs::path data_ = temp_.path() / "data";
    const fs::path dir_ = temp_.path() / "run";
    std::atomic<int> calls_{0};
    std::mutex mutex_;  // guards requests_
    std::vector<std::string> requests_;
};

TEST_F(SingleInstanceTest, SecondAcquireHandsOverToTheFirst) {
    auto first = primary();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir_ / "com.orvane.app.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    for (int launch = 1; launch <= 2; ++launch) {
        auto second = SingleInstance::acquire(
            data_, dir_, [](const std::string&) { FAIL() << "the second instance got a callback"; });
        ASSERT_TRUE(second.has_value()) << second.error().message;
        EXPECT_EQ(*second, nullptr) << "a second launch gets no guard";
        EXPECT_TRUE(wait_for_calls(launch));
    }

    first.reset();
    EXPECT_FALSE(fs::exists(dir_ / "com.orvane.app.sock"));
    auto next = primary();
    EXPECT_NE(next, nullptr) << "the lock is free again once the first is gone";
}

// The lock beside the data decides, whatever runtime directory a start has:
// one without it (a cron job, an ssh session) still finds the first, and the
// first's socket is the one it reaches.
TEST_F(SingleInstanceTest, AStartWithAnotherRuntimeDirectoryHandsOverToTheHolderOfTheData) {
    auto first = primary();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(test_read(data_ / "instance.lock"), (dir_ / "com.orvane.app.sock").string() + "\n");
    const fs::path elsewhere = temp_.path() / "data" / "instance";
    auto second = SingleInstance::acquire(data_, elsewhere, nullptr, "open_chat");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(*second, nullptr) << "a second program on the same data";
    ASSERT_TRUE(wait_for_calls(1));
    EXPECT_FALSE(fs::exists(elsewhere / "com.orvane.app.sock"));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(requests_, (std::vector<std::string>{"open_chat"}));
    }

    // Once the first is gone its record goes too, and the next start is first.
    first.reset();
    EXPECT_EQ(test_read(data_ / "instance.lock"), "");
    auto next = SingleInstance::acquire(data_, elsewhere, nullptr);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_NE(*next, nullptr) << "the data lock is free once the first is gone";
}

// What is planted at the data lock's name is never written through: another
// name of the file is replaced, a link or a FIFO refuses the start at once.
TEST_F(SingleInstanceTest, TheDataLockWritesNothingButAFileOfItsOwn) {
    const fs::path lock = data_ / "instance.lock";
    const fs::path theirs = temp_.path() / "theirs";
    const struct {
        const char* what;
        void (*plant)(const fs::path& lock, const fs::path& theirs);
        const char* refusal;  // empty: the start is first
    } cases[] = {
        {"a hard link", [](const fs::path& l, const fs::path& t) { fs::create_hard_link(t, l); }, ""},
        {"a link", [](const fs::path& l, const fs::path& t) { fs::create_symlink(t, l); },
         "instance.lock: is a symbolic link"},
        {"a FIFO", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
         "instance.lock: is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data_);
        fs::create_directories(data_);
        std::ofstream(theirs, std::ios::trunc) << "their file";
        c.plant(lock, theirs);
        auto begin = std::chrono::steady_clock::now();
        auto outcome = SingleInstance::acquire(data_, dir_, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        if (*c.refusal == '\0') {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
            EXPECT_NE(*outcome, nullptr);
            EXPECT_EQ(test_read(lock), (dir_ / "com.orvane.app.sock").string() + "\n");
            EXPECT_EQ(fs::hard_link_count(lock), 1u);
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().kind, SingleInstanceError::Kind::setup_failed);
            EXPECT_NE(outcome.error().message.find(c.refusal), std::string::npos) << outcome.error().message;
        }
        EXPECT_EQ(test_read(theirs), "their file");
        EXPECT_EQ(fs::hard_link_count(theirs), 1u);
    }
}

// The data lock held by a program that names no socket: no hand-over, and
// the start is refused in time rather than run beside it.
TEST_F(SingleInstanceTest, ADataLockHeldWithoutASocketIsAHandOverError) {
    fs::create_directories(data_);
    int lock = ::open((data_ / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto begin = std::chrono::steady_clock::now();
    auto outcome = SingleInstance::acquire(data_, dir_, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, SingleInstanceError::Kind::handover_failed);
    EXPECT_FALSE(fs::exists(dir_ / "com.orvane.app.sock")) << "it never listened";
    ::close(lock);
}

TEST_F(SingleInstanceTest, ALaunchCarriesItsRequestWordAndGarbageCarriesNone) {
    auto first = primary();
    ASSERT_NE(first, nullptr);
    for (const char* word : {"quit", "open_chat"}) {
        auto second = SingleInstance::acquire(data_, dir_, nullptr, word);
        ASSERT_TRUE(second.has_value()) << second.error().message;
    }
    ASSERT_TRUE(wait_for_calls(2));
    for (const std::string& raw :
         {std::string("Quit\n"), std::string("show"), std::string("a b\n"), std::string("x\ny\n")}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = socket_address();
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
        ::close(fd);
    }
    auto last = SingleInstance::acquire(data_, dir_, nullptr);
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(wait_for_calls(3));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(requests_, (std::vector<std::string>{"quit", "open_chat", "show"}));
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadInstanceIsReplaced) {
    fs::create_directories(dir_);
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = socket_address();
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    auto first = primary();
    ASSERT_NE(first, nullptr);
    auto second = SingleInstance::acquire(data_, dir_, nullptr);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_TRUE(wait_for_calls(1));
}

TEST_F(SingleInstanceTest, LockHeldWithoutAListenerIsAHandOverError) {
    fs::create_directories(dir_);
    int lock = ::open((dir_ / "com.orvane.app.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto begin = std::chrono::steady_clock::now();
    auto outcome = SingleInstance::acquire(data_, dir_, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, SingleInstanceError::Kind::handover_failed);
    ::close(lock);
}

TEST_F(SingleInstanceTest, IdleConnectionsNeverDelayAHandOver) {
    auto first = primary();
    ASSERT_NE(first, nullptr);
    sockaddr_un address = socket_address();
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        if (i % 2 == 0) {
            ASSERT_EQ(::write(client, "sh", 2), 2);  // half a message, then silence
        }
        idle.push_back(client);
    }
    for (int launch = 1; launch <= 3; ++launch) {
        auto begin = std::chrono::steady_clock::now();
        auto second = SingleInstance::acquire(data_, dir_, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
        ASSERT_TRUE(second.has_value()) << second.error().message;
        EXPECT_TRUE(wait_for_calls(launch));
    }
    for (int client : idle) {
        ::close(client);
    }
}

TEST_F(SingleInstanceTest, AListenerThatNeverAcceptsFailsTheHandOverInTime) {
    fs::create_directories(dir_);
    int lock = ::open((dir_ / "com.orvane.app.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = socket_address();
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Its queue is full: a blocking connect would wait for good.
    std::vector<int> queued;
    for (;;) {
        int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            break;
        }
        queued.push_back(client);
    }
    auto begin = std::chrono::steady_clock::now();
    auto outcome = SingleInstance::acquire(data_, dir_, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, SingleInstanceError::Kind::handover_failed);
    for (int client : queued) {
        ::close(client);
    }
    ::close(listener);
    ::close(lock);
}

TEST_F(SingleInstanceTest, UnusableDirectoryIsASetUpError) {
    fs::create_directories(dir_.parent_path());
    { std::ofstream(dir_) << "a file where the directory should be"; }
    auto outcome = SingleInstance::acquire(data_, dir_, nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, SingleInstanceError::Kind::setup_failed);
}

TEST_F(SingleInstanceTest, AFolderOthersMayWriteToIsASetUpError) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_write | fs::perms::others_write);
    auto outcome = SingleInstance::acquire(data_, dir_, nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, SingleInstanceError::Kind::setup_failed);
    EXPECT_NE(outcome.error().message.find("not a private folder"), std::string::npos)
        << outcome.error().message;
    EXPECT_EQ(outcome.error().folder, dir_);
}

// The start names the folder and the cause to the user: a full disk is told
// apart from other failures by the system's error number.
TEST_F(SingleInstanceTest, ADataFolderOnAFullDiskIsASetUpErrorThatNamesTheFolder) {
    test::FullDisk disk(data_);
    if (!disk.error().empty()) {
        GTEST_SKIP() << "no full disk: " << disk.error();
    }
    auto outcome = SingleInstance::acquire(data_, dir_, nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, SingleInstanceError::Kind::setup_failed);
    EXPECT_EQ(outcome.error().error_number, ENOSPC) << outcome.error().message;
    EXPECT_EQ(outcome.error().folder, data_);
    // Nothing is left listening for a start that did not happen.
    EXPECT_FALSE(fs::exists(dir_ / "com.orvane.app.sock"));
}

// A deep home without a runtime directory: the socket's path is longer than
// a socket address can hold, and the guard still works.
TEST_F(SingleInstanceTest, ASocketPathTooLongForAnAddressStillHandsOver) {
    fs::path deep = temp_.path();
    while (deep.native().size() < 140) {
        deep /= "a-rather-long-folder-name";
    }
    fs::create_directories(deep);
    fs::permissions(temp_.path(), fs::perms::owner_all);
    auto first = SingleInstance::acquire(data_, deep, [this](const std::string&) { ++calls_; });
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_NE(*first, nullptr);
    auto second = SingleInstance::acquire(data_, deep, nullptr);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(*second, nullptr) << "the second launch must hand over";
    EXPECT_TRUE(wait_for_calls(1));
}

}  // namespace
}  // namespace orvane::platform
