#include "platform/posix/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace orvane::platform {

namespace {

std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

}  // namespace

LineReader::~LineReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

util::Result<std::size_t, std::string> LineReader::read_line(std::string& line) {
    auto read = read_line_until(line, std::chrono::steady_clock::time_point::max());
    if (!read) {
        return std::unexpected(read.error());
    }
    return read->value_or(0);
}

util::Result<std::optional<std::size_t>, std::string> LineReader::read_line_until(
    std::string& line, std::chrono::steady_clock::time_point deadline) {
    std::size_t total = 0;
    while (true) {
        if (begin_ == end_) {
            if (deadline != std::chrono::steady_clock::time_point::max()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() < 0) {
                    return std::optional<std::size_t>();
                }
                pollfd ready{fd_, POLLIN, 0};
                int polled =
                    ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
                if (polled < 0 && errno != EINTR) {
                    return std::unexpected(os_error(errno));
                }
                if (polled <= 0) {
                    continue;
                }
            }
            ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(os_error(errno));
            }
            if (n == 0) {
                return std::optional<std::size_t>(total);
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const char* start = buffer_.data() + begin_;
        const void* newline = std::memchr(start, '\n', end_ - begin_);
        std::size_t take = newline == nullptr
                               ? end_ - begin_
                               : static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
        line.append(start, take);
        begin_ += take;
        total += take;
        if (newline != nullptr) {
            return std::optional<std::size_t>(total);
        }
    }
}

util::Result<PipedChild, std::string> spawn_piped(const std::string& program,
                                                  const std::vector<std::string>& args) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return std::unexpected(os_error(code));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> storage;
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const bool search_path = program.find('/') == std::string::npos;
    const int rc = search_path
                       ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                       : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return std::unexpected(os_error(rc));
    }
    return PipedChild{pid, to_child[1], from_child[0]};
}

// The signal is blocked on this thread for the write, and a SIGPIPE it raised
// is taken off the thread again.
std::optional<std::string> write_all_no_sigpipe(int fd, std::string_view data) {
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending;
    sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;

    std::optional<std::string> error;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            if (code == EPIPE && !pending_before) {
                timespec zero{};
                sigtimedwait(&pipe_set, nullptr, &zero);
            }
            error = os_error(code);
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return error;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace orvane::platform
