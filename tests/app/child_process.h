#pragma once
// Real child processes for the start-up tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace orvane::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline unsigned file_mode(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::symlink_status(path).permissions()) & 0777u;
}

// A child with the given environment (on top of PATH) and arguments, and its
// standard output and error captured in a file.
class Child {
public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& environment,
          const std::filesystem::path& output, const std::filesystem::path& working_dir = {},
          std::vector<std::string> arguments = {})
        : output_(output) {
        std::vector<std::string> env = environment;
        if (const char* path = getenv("PATH")) {
            env.push_back(std::string("PATH=") + path);
        }
        std::vector<char*> env_pointers;
        for (auto& entry : env) {
            env_pointers.push_back(entry.data());
        }
        env_pointers.push_back(nullptr);
        std::string program_text = program.string();
        std::vector<char*> argv = {program_text.data()};
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!working_dir.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        }
        if (posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), env_pointers.data()) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            wait_for(std::chrono::seconds(5));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int number) const { kill(pid_, number); }

    // The wait status, or none when the child is still running at the deadline.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    std::string output() const { return read_file(output_); }

    // Waits until the output holds `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return output().find(text) != std::string::npos;
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path output_;
    std::optional<int> status_;
};

// Where the program's outside services (gateway, weather, IP city) go unless
// a test sets them: a loopback port nobody listens on, so no test of the real
// program ever reaches outside the machine.
inline constexpr const char* kNoServiceUrl = "http://127.0.0.1:9";

// What the program needs of the environment on a temporary home: the home
// itself, a private runtime directory (home/run, made by the caller), the file
// key store, the test session's display, bus and sound server, and the
// outside services on loopback. `extra` entries win over these.
inline std::vector<std::string> program_environment(const std::filesystem::path& home,
                                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = extra;
    auto add_unless_given = [&](const std::string& name, const std::string& value) {
        for (const std::string& entry : extra) {
            if (entry.starts_with(name + "=")) {
                return;
            }
        }
        env.push_back(name + "=" + value);
    };
    add_unless_given("HOME", home.string());
    add_unless_given("XDG_RUNTIME_DIR", (home / "run").string());
    add_unless_given("ORVANE_KEYSTORE", "file");
    for (const char* name : {"GATEWAY_BASE_URL", "ORVANE_WEATHER_BASE_URL", "ORVANE_IP_CITY_BASE_URL"}) {
        add_unless_given(name, kNoServiceUrl);
    }
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"}) {
        if (const char* value = getenv(name)) {
            add_unless_given(name, value);
        }
    }
    return env;
}

// build/orvane beside the tests folder of the build tree; empty when this
// build has no shell (the sanitizer build).
inline std::filesystem::path orvane_binary() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto binary = exe.parent_path().parent_path() / "orvane";
    return std::filesystem::exists(binary, ec) ? binary : std::filesystem::path();
}

// Why the real program cannot run in this test, or "" when it can.
inline std::string program_unavailable(const std::filesystem::path& binary) {
    if (binary.empty()) {
        return "this build has no orvane program";
    }
    if (std::getenv("DISPLAY") == nullptr) {
        return "needs an X display (tests/support/in-test-session)";
    }
    return {};
}

// The private runtime directory (home/run) and the working directory
// (home/work) a start of the program in a test home uses.
inline void prepare_program_home(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home / "work");
}

}  // namespace orvane::test
