#include "platform/file_key_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "platform/paths.h"
#include "util/private_files.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

KeyStoreError errno_error(int error, std::string_view what, const fs::path& path) {
    KeyStoreError::Kind kind = KeyStoreError::Kind::Failed;
    if (error == EACCES || error == EPERM) {
        kind = KeyStoreError::Kind::Denied;
    }
    return KeyStoreError{kind, fmt::format("{} {}: {}", what, path.string(), std::strerror(error))};
}

// Closes the descriptor on every path out of a function.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and reports the error close() gives (a late write failure on some file systems).
    int close_checked() {
        int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::expected<void, KeyStoreError> ensure_directory(const fs::path& dir) {
    if (auto made = util::ensure_private_dir(dir); !made) {
        return std::unexpected(
            KeyStoreError{KeyStoreError::Kind::Unavailable,
                          fmt::format("mkdir {}: {}", dir.string(), made.error().message())});
    }
    return {};
}

bool valid_part(std::string_view text) {
    return text != "." && text != ".." && text.find('/') == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

std::expected<std::string, KeyStoreError> item_file_name(std::string_view service, std::string_view account) {
    if (!valid_part(service) || !valid_part(account) || service.find('#') != std::string_view::npos) {
        return std::unexpected(
            KeyStoreError{KeyStoreError::Kind::Failed, "item name not usable as a file name"});
    }
    std::string name(service);
    name += '#';
    name += account;
    return name;
}

std::expected<void, KeyStoreError> sync_directory(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(errno_error(errno, "open directory", dir));
    }
    if (::fsync(fd.get()) != 0) {
        return std::unexpected(errno_error(errno, "fsync directory", dir));
    }
    return {};
}

// A synced 0600 file with a fresh name in `dir`; the name holds no "#", so it
// can never be taken for an item.
std::expected<fs::path, KeyStoreError> write_temporary(const fs::path& dir,
                                                       std::span<const std::uint8_t> bytes) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t nonce = 0;
        if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
            return std::unexpected(errno_error(errno, "getrandom for", dir));
        }
        fs::path path = dir / fmt::format(".tmp.{:016x}", nonce);
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(errno_error(errno, "create", path));
        }
        auto fail = [&](std::string_view what, int error) {
            ::unlink(path.c_str());
            return std::unexpected(errno_error(error, what, path));
        };
        if (::fchmod(fd.get(), 0600) != 0) {
            return fail("chmod", errno);
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t written = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail("write", errno);
            }
            done += static_cast<std::size_t>(written);
        }
        if (::fsync(fd.get()) != 0) {
            return fail("fsync", errno);
        }
        if (int error = fd.close_checked(); error != 0) {
            return fail("close", error);
        }
        return path;
    }
    return std::unexpected(
        KeyStoreError{KeyStoreError::Kind::Failed, "no free temporary name in " + dir.string()});
}

}  // namespace

namespace file_io {

std::expected<std::optional<SecretBytes>, KeyStoreError> read_whole_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));  // a FIFO must not block
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::optional<SecretBytes>();
        }
        return std::unexpected(errno_error(errno, "open", path));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(errno_error(errno, "stat", path));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(
            KeyStoreError{KeyStoreError::Kind::Failed, "not a regular file: " + path.string()});
    }
    SecretBytes bytes;
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno_error(errno, "read", path));
        }
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return std::optional<SecretBytes>(std::move(bytes));
}

}  // namespace file_io

FileKeyStore::FileKeyStore(fs::path directory) : directory_(std::move(directory)) {}

void FileKeyStore::harden() const {
    // A directory that is not there yet is made 0700 by the first write.
    util::harden_folder_no_follow(directory_);
}

fs::path FileKeyStore::default_directory() {
    return config_dir() / "keystore";
}

std::expected<std::optional<SecretBytes>, KeyStoreError> FileKeyStore::read(std::string_view service,
                                                                            std::string_view account) {
    auto name = item_file_name(service, account);
    if (!name) {
        return std::unexpected(name.error());
    }
    return file_io::read_whole_file(directory_ / *name);
}

std::expected<AddOutcome, KeyStoreError> FileKeyStore::add(std::string_view service, std::string_view account,
                                                           const SecretBytes& value) {
    auto name = item_file_name(service, account);
    if (!name) {
        return std::unexpected(name.error());
    }
    if (auto made = ensure_directory(directory_); !made) {
        return std::unexpected(made.error());
    }
    auto temporary = write_temporary(directory_, value);
    if (!temporary) {
        return std::unexpected(temporary.error());
    }
    // link() creates the name only if it is free: of two concurrent adds exactly one wins,
    // and the winner's file is complete before it becomes visible.
    fs::path target = directory_ / *name;
    int result = ::link(temporary->c_str(), target.c_str());
    int error = errno;
    ::unlink(temporary->c_str());
    if (result != 0) {
        if (error == EEXIST) {
            return AddOutcome::AlreadyExists;
        }
        return std::unexpected(errno_error(error, "link onto", target));
    }
    if (auto synced = sync_directory(directory_); !synced) {
        return std::unexpected(synced.error());
    }
    return AddOutcome::Added;
}

std::expected<void, KeyStoreError> FileKeyStore::store(std::string_view service, std::string_view account,
                                                       const SecretBytes& value) {
    auto name = item_file_name(service, account);
    if (!name) {
        return std::unexpected(name.error());
    }
    if (auto made = ensure_directory(directory_); !made) {
        return made;
    }
    if (auto written = util::write_private_file_atomic(directory_ / *name, value); !written) {
        int error = written.error().value();
        return std::unexpected(errno_error(error, "write", directory_ / *name));
    }
    return {};
}

std::expected<void, KeyStoreError> FileKeyStore::remove(std::string_view service, std::string_view account) {
    auto name = item_file_name(service, account);
    if (!name) {
        return std::unexpected(name.error());
    }
    fs::path target = directory_ / *name;
    if (::unlink(target.c_str()) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(errno_error(errno, "unlink", target));
    }
    return sync_directory(directory_);
}

}  // namespace orvane::platform
