#include "platform/posix/restart.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

std::mutex launch_mutex;  // guards the two below
std::vector<std::string> launch_args;
fs::path launch_program;
std::atomic<bool> restart_flag{false};

fs::path read_self_exe() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

}  // namespace

void remember_launch(int argc, char** argv) {
    std::lock_guard lock(launch_mutex);
    launch_args.assign(argv, argv + argc);
    launch_program = read_self_exe();
}

std::vector<std::string> launched_arguments() {
    std::lock_guard lock(launch_mutex);
    return launch_args.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>(launch_args.begin() + 1, launch_args.end());
}

fs::path launched_program() {
    std::lock_guard lock(launch_mutex);
    return launch_program.empty() ? read_self_exe() : launch_program;
}

util::Result<void, std::string> exec_launched_program() {
    fs::path program = launched_program();
    std::vector<std::string> args;
    {
        std::lock_guard lock(launch_mutex);
        args = launch_args;
    }
    if (program.empty()) {
        return std::unexpected(std::string("the running program's path is unknown"));
    }
    if (args.empty()) {
        args.push_back(program.string());
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The new image must not inherit the old one's sockets, pipes and files.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        return std::unexpected(std::string("close_range: ") + std::strerror(errno));
    }
    ::execv(program.c_str(), argv.data());
    return std::unexpected("exec " + program.string() + ": " + std::strerror(errno));
}

void request_restart() {
    restart_flag.store(true);
}

bool restart_requested() {
    return restart_flag.load();
}

}  // namespace orvane::platform
