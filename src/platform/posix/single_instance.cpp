#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

#include "util/private_files.h"
#include "util/result.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "com.orvane.app.lock";
constexpr std::string_view kSocketName = "com.orvane.app.sock";
constexpr std::string_view kShowMessage = "show\n";
// The first instance may hold the lock a moment before it listens.
constexpr auto kHandoverPatience = std::chrono::milliseconds(800);
constexpr int kReadTimeoutMs = 1000;

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

util::Result<sockaddr_un, SingleInstanceError> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        return std::unexpected(
            SingleInstanceError{SingleInstanceError::Kind::setup_failed, "socket path too long: " + text});
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

util::Result<void, SingleInstanceError> hand_over(const fs::path& socket_path) {
    auto address = socket_address(socket_path);
    if (!address) {
        return std::unexpected(
            SingleInstanceError{SingleInstanceError::Kind::handover_failed, address.error().message});
    }
    auto deadline = std::chrono::steady_clock::now() + kHandoverPatience;
    std::string last_error;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return std::unexpected(
                SingleInstanceError{SingleInstanceError::Kind::handover_failed, errno_text("socket")});
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            ssize_t sent = ::send(fd, kShowMessage.data(), kShowMessage.size(), MSG_NOSIGNAL);
            int send_errno = errno;
            ::close(fd);
            if (sent == static_cast<ssize_t>(kShowMessage.size())) {
                return {};
            }
            errno = send_errno;
            return std::unexpected(
                SingleInstanceError{SingleInstanceError::Kind::handover_failed, errno_text("send")});
        }
        last_error = errno_text("connect " + socket_path.string());
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                SingleInstanceError{SingleInstanceError::Kind::handover_failed, last_error});
        }
        ::usleep(25'000);
    }
}

// Reads the short message of one connection; a silent peer is dropped after
// a second so it cannot stall the listener.
std::string read_message(int fd) {
    std::string message;
    char buffer[64];
    while (message.size() < kShowMessage.size()) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, kReadTimeoutMs) <= 0) {
            break;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        message.append(buffer, static_cast<std::size_t>(n));
    }
    return message;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_fd, fs::path socket_path,
                               std::function<void()> on_second_launch)
    : lock_fd_(lock_fd),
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
    // The socket goes before the lock, so a newcomer never finds our socket
    // after it won the lock.
    ::unlink(socket_path_.c_str());
    ::close(lock_fd_);
}

util::Result<std::unique_ptr<SingleInstance>, SingleInstanceError> SingleInstance::acquire(
    const fs::path& dir, std::function<void()> on_second_launch) {
    auto setup_error = [](std::string message) {
        return std::unexpected(
            SingleInstanceError{SingleInstanceError::Kind::setup_failed, std::move(message)});
    };
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (auto created = util::ensure_private_dir(dir); !created) {
            return setup_error("cannot create " + dir.string() + ": " + created.error().message());
        }
    }

    fs::path lock_path = dir / kLockName;
    fs::path socket_path = dir / kSocketName;
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        return setup_error(errno_text("open " + lock_path.string()));
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int lock_errno = errno;
        ::close(lock_fd);
        if (lock_errno != EWOULDBLOCK) {
            errno = lock_errno;
            return setup_error(errno_text("flock " + lock_path.string()));
        }
        ORVANE_TRY(handed, hand_over(socket_path));
        return nullptr;
    }

    auto address = socket_address(socket_path);
    if (!address) {
        ::close(lock_fd);
        return std::unexpected(address.error());
    }
    // We hold the lock, so a socket file left here belongs to a dead instance.
    ::unlink(socket_path.c_str());
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        ::close(lock_fd);
        return setup_error(errno_text("socket"));
    }
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) {
        auto error = setup_error(errno_text("listen on " + socket_path.string()));
        ::close(listen_fd);
        ::unlink(socket_path.c_str());
        ::close(lock_fd);
        return error;
    }
    int wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) {
        auto error = setup_error(errno_text("eventfd"));
        ::close(listen_fd);
        ::unlink(socket_path.c_str());
        ::close(lock_fd);
        return error;
    }
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(lock_fd, listen_fd, wake_fd, socket_path, std::move(on_second_launch)));
}

void SingleInstance::listen_loop() {
    for (;;) {
        pollfd waiting[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int ready = ::poll(waiting, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waiting[1].revents != 0) {
            return;
        }
        if ((waiting[0].revents & POLLIN) == 0) {
            continue;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        bool show = same_user(fd) && read_message(fd) == kShowMessage;
        ::close(fd);
        if (show && on_second_launch_) {
            on_second_launch_();
        }
    }
}

}  // namespace orvane::platform
