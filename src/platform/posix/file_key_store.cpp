#include "platform/posix/file_key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "platform/posix/paths.h"
#include "util/private_files.h"
#include "util/result.h"
#include "util/unique_fd.h"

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

util::Result<void, KeyStoreError> ensure_directory(const fs::path& dir) {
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

util::Result<std::string, KeyStoreError> item_file_name(std::string_view service, std::string_view account) {
    if (!valid_part(service) || !valid_part(account) || service.find('#') != std::string_view::npos) {
        return std::unexpected(
            KeyStoreError{KeyStoreError::Kind::Failed, "item name not usable as a file name"});
    }
    std::string name(service);
    name += '#';
    name += account;
    return name;
}

util::Result<void, KeyStoreError> sync_directory(const fs::path& dir) {
    if (auto synced = util::sync_directory(dir); !synced) {
        return std::unexpected(errno_error(synced.error().value(), "fsync directory", dir));
    }
    return {};
}

// A synced 0600 file with a fresh name in `dir`; the name holds no "#", so it
// can never be taken for an item.
util::Result<fs::path, KeyStoreError> write_temporary(const fs::path& dir,
                                                      std::span<const std::uint8_t> bytes) {
    auto written = util::write_private_temp_file(dir, ".tmp.", bytes);
    if (!written) {
        return std::unexpected(errno_error(written.error().value(), "write a temporary file in", dir));
    }
    return std::move(*written);
}

}  // namespace

namespace file_io {

util::Result<std::optional<SecretBytes>, KeyStoreError> read_whole_file(const fs::path& path) {
    util::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));  // a FIFO must not block
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;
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
    util::harden_tree(directory_);
}

fs::path FileKeyStore::default_directory() {
    return config_dir() / "keystore";
}

util::Result<std::optional<SecretBytes>, KeyStoreError> FileKeyStore::read(std::string_view service,
                                                                           std::string_view account) {
    ORVANE_TRY(name, item_file_name(service, account));
    return file_io::read_whole_file(directory_ / *name);
}

util::Result<AddOutcome, KeyStoreError> FileKeyStore::add(std::string_view service, std::string_view account,
                                                          const SecretBytes& value) {
    ORVANE_TRY(name, item_file_name(service, account));
    ORVANE_TRY(made, ensure_directory(directory_));
    ORVANE_TRY(temporary, write_temporary(directory_, value));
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
    ORVANE_TRY(synced, sync_directory(directory_));
    return AddOutcome::Added;
}

util::Result<void, KeyStoreError> FileKeyStore::store(std::string_view service, std::string_view account,
                                                      const SecretBytes& value) {
    ORVANE_TRY(name, item_file_name(service, account));
    if (auto made = ensure_directory(directory_); !made) {
        return made;
    }
    if (auto written = util::write_private_file_atomic(directory_ / *name, value); !written) {
        int error = written.error().value();
        return std::unexpected(errno_error(error, "write", directory_ / *name));
    }
    return {};
}

util::Result<void, KeyStoreError> FileKeyStore::remove(std::string_view service, std::string_view account) {
    ORVANE_TRY(name, item_file_name(service, account));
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
