#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/own_files.h"
#include "util/private_files.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "com.orvane.app.lock";
constexpr std::string_view kSocketName = "com.orvane.app.sock";
// Beside the database: the lock that makes one program of all the starts
// that share these files, whatever their environment says.
constexpr std::string_view kDataLockName = "instance.lock";
// What the data lock's file may say: the socket path of its holder.
constexpr std::size_t kMaxSocketRecord = 4096;
// A request is one word of lower-case letters and underscores and a line
// break; "show" is the plain second launch.
constexpr std::size_t kMaxRequest = 32;
// The first instance may hold the lock a moment before it listens.
constexpr auto kHandoverPatience = std::chrono::milliseconds(800);
// A client has this long to say its message; a real second launch says it
// at once after connecting.
constexpr auto kClientDeadline = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxPendingClients = 32;

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A set-up step in `folder` that failed; the error number only where the
// system gave one (a refusal of our own is no errno).
SingleInstanceError setup_failure(const fs::path& folder, std::string_view what,
                                  const std::error_code& error) {
    const bool from_system =
        error.category() == std::system_category() || error.category() == std::generic_category();
    return SingleInstanceError{SingleInstanceError::Kind::setup_failed,
                               std::string(what) + ": " + error.message(), from_system ? error.value() : 0,
                               folder};
}

// The same for the call that has just set errno.
SingleInstanceError errno_failure(const fs::path& folder, std::string_view what) {
    return setup_failure(folder, what, std::error_code(errno, std::system_category()));
}

// The socket's address. A path too long for sun_path (a deep home without a
// runtime directory) is reached through a path descriptor of its folder,
// which keeps the folder's permissions in force; `dir_fd` then holds it for
// as long as the address is used.
util::Result<sockaddr_un, SingleInstanceError> socket_address(const fs::path& path, util::UniqueFd& dir_fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        dir_fd.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd.valid()) {
            return std::unexpected(errno_failure(path.parent_path(), "open " + path.parent_path().string()));
        }
        text = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + path.filename().string();
        if (text.size() >= sizeof address.sun_path) {
            return std::unexpected(SingleInstanceError{SingleInstanceError::Kind::setup_failed,
                                                       "socket path too long: " + text, 0,
                                                       path.parent_path()});
        }
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The guard's folder must be the user's own: a folder others may write to
// would let them take the lock or stand in for the socket.
util::Result<void, SingleInstanceError> check_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return std::unexpected(errno_failure(dir, "stat " + dir.string()));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
        return std::unexpected(SingleInstanceError{
            SingleInstanceError::Kind::setup_failed,
            dir.string() +
                " is not a private folder of this user (a directory owned by it, writable by no one else)",
            0, dir});
    }
    return {};
}

// Milliseconds left until the deadline, at least 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends the whole message before the deadline; false with errno set otherwise.
bool send_before(int fd, std::string_view message, std::chrono::steady_clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, remaining_ms(deadline)) != 1) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

// The socket path that the holder of the data lock wrote into its file;
// empty while it has written none (it may not listen yet).
fs::path recorded_socket(int data_lock_fd) {
    char buffer[kMaxSocketRecord];
    ssize_t n = ::pread(data_lock_fd, buffer, sizeof buffer, 0);
    if (n <= 1 || buffer[n - 1] != '\n' || buffer[0] != '/') {
        return {};
    }
    return fs::path(std::string(buffer, static_cast<std::size_t>(n - 1)));
}

// Connects and sends the request within the patience. The socket is non-blocking:
// a listener whose queue is full, or one that never reads, must not hold this
// launch beyond its deadline. `where` names the socket anew on each try.
util::Result<void, SingleInstanceError> hand_over(const std::function<fs::path()>& where,
                                                  const std::string& message) {
    auto failed = [](std::string message) {
        return std::unexpected(
            SingleInstanceError{SingleInstanceError::Kind::handover_failed, std::move(message)});
    };
    const auto deadline = std::chrono::steady_clock::now() + kHandoverPatience;
    for (;;) {
        const fs::path socket_path = where();
        if (socket_path.empty()) {
            int left = remaining_ms(deadline);
            if (left == 0) {
                return failed("the running instance names no socket to reach it by");
            }
            ::usleep(static_cast<useconds_t>(std::min(25, left)) * 1000);
            continue;
        }
        util::UniqueFd dir_fd;
        auto address = socket_address(socket_path, dir_fd);
        if (!address) {
            return failed(address.error().message);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return failed(errno_text("socket"));
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            bool sent = send_before(fd, message, deadline);
            int send_errno = errno;
            ::close(fd);
            if (sent) {
                return {};
            }
            errno = send_errno;
            return failed(errno_text("send"));
        }
        // EAGAIN: the listener's queue is full; ECONNREFUSED or ENOENT: it
        // does not listen yet. Either may pass within the patience.
        std::string last_error = errno_text("connect " + socket_path.string());
        ::close(fd);
        int left = remaining_ms(deadline);
        if (left == 0) {
            return failed(last_error);
        }
        ::usleep(static_cast<useconds_t>(std::min(25, left)) * 1000);
    }
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(int data_lock_fd, int lock_fd, int listen_fd, int wake_fd,
                               fs::path socket_path, std::function<void(const std::string&)> on_second_launch)
    : data_lock_fd_(data_lock_fd),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      socket_path_(std::move(socket_path)),
      on_second_launch_(std::move(on_second_launch)) {
    listener_ = std::thread([this] { listen_loop(); });
}

SingleInstance::~SingleInstance() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    if (listener_.joinable()) {
        listener_.join();
    }
    ::close(listen_fd_);
    ::close(wake_fd_);
    // The socket goes before the locks, so a newcomer never finds our socket
    // after it won them.
    ::unlink(socket_path_.c_str());
    [[maybe_unused]] int truncated = ::ftruncate(data_lock_fd_, 0);
    ::close(lock_fd_);
    ::close(data_lock_fd_);
}

namespace {

util::Result<void, SingleInstanceError> ensure_dir(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (auto created = util::ensure_private_dir(dir); !created) {
            return std::unexpected(setup_failure(dir, "cannot create " + dir.string(), created.error()));
        }
    }
    return {};
}

// The data directory is the user's own by where it lies; loose modes are
// tightened here as the start would tighten them a moment later.
util::Result<void, SingleInstanceError> usable_data_dir(const fs::path& dir) {
    ORVANE_TRY(made, ensure_dir(dir));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return std::unexpected(errno_failure(dir, "stat " + dir.string()));
    }
    if (st.st_uid != ::getuid()) {
        return std::unexpected(SingleInstanceError{SingleInstanceError::Kind::setup_failed,
                                                   dir.string() + " is not a folder of this user", 0, dir});
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(errno_failure(dir, "chmod " + dir.string()));
    }
    return {};
}

// False with errno set; a file that takes only part has no room for the rest.
bool write_whole(int fd, std::string_view text) {
    const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    if (written >= 0 && static_cast<std::size_t>(written) != text.size()) {
        errno = ENOSPC;
    }
    return written >= 0 && static_cast<std::size_t>(written) == text.size();
}

struct LockFile {
    int fd = -1;         // open either way; the caller owns it
    bool taken = false;  // false: another process holds the lock
};

util::Result<LockFile, SingleInstanceError> try_lock(const fs::path& path) {
    // Its holder writes its socket into it: never through a link or another name.
    auto opened = util::open_own_file_for_writing(path, util::OwnWrite::ReadWrite);
    if (!opened) {
        return std::unexpected(setup_failure(path.parent_path(), "open " + path.string(), opened.error()));
    }
    int fd = opened->release();
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return LockFile{fd, true};
    }
    if (errno != EWOULDBLOCK) {
        auto error = errno_failure(path.parent_path(), "flock " + path.string());
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    return LockFile{fd, false};
}

}  // namespace

util::Result<std::unique_ptr<SingleInstance>, SingleInstanceError> SingleInstance::acquire(
    const fs::path& data_dir, const fs::path& dir, std::function<void(const std::string&)> on_second_launch,
    std::string_view request) {
    auto setup_error = [&dir](std::string_view what) { return std::unexpected(errno_failure(dir, what)); };
    const std::string message = std::string(request) + "\n";

    // The data lock decides: a start with another runtime directory (a bare
    // cron or ssh environment) still finds the program that holds these files.
    ORVANE_TRY(data_checked, usable_data_dir(data_dir));
    ORVANE_TRY(data_lock_file, try_lock(data_dir / kDataLockName));
    util::UniqueFd data_lock(data_lock_file->fd);
    if (!data_lock_file->taken) {
        const int held = data_lock.get();
        ORVANE_TRY(handed, hand_over([held] { return recorded_socket(held); }, message));
        return nullptr;
    }

    // The runtime directory's lock keeps the socket's name to one holder.
    ORVANE_TRY(made, ensure_dir(dir));
    ORVANE_TRY(checked, check_private_dir(dir));
    fs::path socket_path = dir / kSocketName;
    ORVANE_TRY(lock_file, try_lock(dir / kLockName));
    util::UniqueFd lock(lock_file->fd);
    if (!lock_file->taken) {
        ORVANE_TRY(handed, hand_over([&socket_path] { return socket_path; }, message));
        return nullptr;
    }

    util::UniqueFd dir_fd;
    ORVANE_TRY(address_found, socket_address(socket_path, dir_fd));
    const sockaddr_un address = *address_found;
    // We hold the lock, so a socket file left here belongs to a dead instance.
    ::unlink(socket_path.c_str());
    // Non-blocking: the listener takes all queued connections and then goes on.
    util::UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_fd.valid()) {
        return setup_error("socket");
    }
    if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd.get(), 64) != 0) {
        auto error = setup_error("listen on " + socket_path.string());
        ::unlink(socket_path.c_str());
        return error;
    }
    util::UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC));
    if (!wake_fd.valid()) {
        auto error = setup_error("eventfd");
        ::unlink(socket_path.c_str());
        return error;
    }
    // Written once it listens: a later start that reads it can connect.
    const std::string record = fs::absolute(socket_path).string() + "\n";
    if (record.size() > kMaxSocketRecord) {
        ::unlink(socket_path.c_str());
        return std::unexpected(SingleInstanceError{SingleInstanceError::Kind::setup_failed,
                                                   "socket path too long to record: " + record, 0, dir});
    }
    if (::ftruncate(data_lock.get(), 0) != 0 || !write_whole(data_lock.get(), record)) {
        auto error = errno_failure(data_dir, "record the socket in " + (data_dir / kDataLockName).string());
        ::unlink(socket_path.c_str());
        return std::unexpected(std::move(error));
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(data_lock.release(), lock.release(),
                                                              listen_fd.release(), wake_fd.release(),
                                                              socket_path, std::move(on_second_launch)));
}

namespace {

// A connection that has not said its message yet.
struct PendingClient {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string message;
};

// Reads what is there without waiting. True when the client is done with:
// the message is complete, or the peer closed or failed.
bool read_available(PendingClient& client) {
    char buffer[64];
    for (;;) {
        ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            client.message.append(buffer, static_cast<std::size_t>(n));
            if (client.message.find('\n') != std::string::npos || client.message.size() >= kMaxRequest) {
                return true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

// The word of a complete request; empty for anything else.
std::string request_of(const PendingClient& client) {
    const std::string& m = client.message;
    const std::size_t end = m.find('\n');
    if (end == std::string::npos || end == 0 || end + 1 != m.size()) {
        return {};
    }
    const bool word = std::all_of(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(end),
                                  [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    return word ? m.substr(0, end) : std::string{};
}

}  // namespace

// Connections are served side by side, each with a short deadline of its own,
// and at most kMaxPendingClients wait at once (a newcomer pushes out the
// oldest), so idle or slow clients never hold up a hand-over.
void SingleInstance::listen_loop() {
    std::deque<PendingClient> clients;
    auto drop = [](PendingClient& client) { ::close(std::exchange(client.fd, -1)); };
    std::vector<pollfd> waiting;
    for (;;) {
        int timeout = -1;
        waiting.assign({{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
        for (const PendingClient& client : clients) {
            int left = remaining_ms(client.deadline);
            timeout = timeout < 0 ? left : std::min(timeout, left);
            waiting.push_back({client.fd, POLLIN, 0});
        }
        int ready = ::poll(waiting.data(), waiting.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && waiting[1].revents != 0) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::string> requests;
        auto take = [&requests](const PendingClient& client) {
            if (std::string request = request_of(client); !request.empty()) {
                requests.push_back(std::move(request));
            }
        };
        for (std::size_t i = 0; i < clients.size(); ++i) {
            PendingClient& client = clients[i];
            if (ready > 0 && waiting[i + 2].revents != 0 && read_available(client)) {
                take(client);
                drop(client);
            } else if (now >= client.deadline) {
                drop(client);
            }
        }
        std::erase_if(clients, [](const PendingClient& client) { return client.fd < 0; });
        if (ready > 0 && (waiting[0].revents & POLLIN) != 0) {
            // Everything queued is taken at once, so the queue never fills.
            for (;;) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    break;
                }
                if (!same_user(fd)) {
                    ::close(fd);
                    continue;
                }
                // A second launch sends right after connecting: its message
                // is usually there already, before anyone can push it out.
                PendingClient client{fd, now + kClientDeadline, {}};
                if (read_available(client)) {
                    take(client);
                    drop(client);
                    continue;
                }
                if (clients.size() >= kMaxPendingClients) {
                    drop(clients.front());
                    clients.pop_front();
                }
                clients.push_back(std::move(client));
            }
        }
        for (const std::string& request : requests) {
            if (on_second_launch_) {
                on_second_launch_(request);
            }
        }
    }
    for (PendingClient& client : clients) {
        drop(client);
    }
}

}  // namespace orvane::platform
