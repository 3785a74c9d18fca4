#include "util/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "util/own_files.h"
#include "util/result.h"
#include "util/secure_random.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace orvane::util {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr std::size_t kChunkSize = 8192;

std::error_code last_error() {
    return {errno, std::system_category()};
}

util::Result<void, std::error_code> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return std::unexpected(std::error_code(EIO, std::system_category()));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Linux has no F_FULLFSYNC; fsync asks the device to flush its cache as well.
// Failures are ignored: the data has been handed to the kernel either way.
void sync_to_device(int fd) {
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
}

// Sets the mode of the regular file `name` (relative to `dir_fd`, shown in
// the log as `shown`) without ever following a link: a link, a file with
// another name, or anything that is not a regular file at the moment of the
// change, is left alone. Returns whether the mode was set.
//
// The file is never opened for reading or writing: closing such a descriptor
// drops every POSIX lock the process holds on the file, which would silently
// end SQLite's locks on an open database. A path descriptor (O_PATH) takes
// part in no locking, and its close leaves them alone.
bool harden_file_at(int dir_fd, const char* name, const std::filesystem::path& shown) {
    UniqueFd fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    if (opened.st_nlink > 1) {
        spdlog::warn("[privacy] {} 另有 {} 个名字（硬链接），权限不动", shown.string(), opened.st_nlink - 1);
        return false;
    }
    // fchmod refuses a path descriptor; its /proc name reaches the very file
    // that was checked, whatever happened to the directory entry since.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(by_descriptor.c_str(), kPrivateFileMode) == 0) {
        return true;
    }
    // Without /proc: AT_SYMLINK_NOFOLLOW refuses a link rather than following it.
    return ::fchmodat(dir_fd, name, kPrivateFileMode, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens a directory for listing and sets 0700 on it; `flags` carries O_NOFOLLOW
// for entries inside a tree. An unreadable directory is opened up first.
// Returns -1 when it cannot be opened; `hardened` tells whether the mode was set.
int open_and_harden_dir(int dir_fd, const char* name, int flags, bool& hardened) {
    flags |= O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = ::openat(dir_fd, name, flags);
    if (fd < 0 && errno == EACCES) {
        int at_flags = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
        if (::fchmodat(dir_fd, name, kPrivateDirMode, at_flags) == 0) {
            fd = ::openat(dir_fd, name, flags);
        }
    }
    hardened = fd >= 0 && ::fchmod(fd, kPrivateDirMode) == 0;
    return fd;
}

struct DirStream {
    DIR* stream = nullptr;
    std::filesystem::path path;
    DirStream(DIR* s, std::filesystem::path p) : stream(s), path(std::move(p)) {}
    DirStream(DirStream&& other) noexcept : stream(other.stream), path(std::move(other.path)) {
        other.stream = nullptr;
    }
    DirStream& operator=(DirStream&&) = delete;
    ~DirStream() {
        if (stream != nullptr) {
            ::closedir(stream);
        }
    }
};

enum class Reach {
    Files,         // the directory and the files directly inside it
    FilesFolders,  // and the directories directly inside it, without entering them
    Everything,
};

// Tightens a directory and what lies below it without following any link
// inside it. Only `root` itself may be resolved as a path (`root_flags`
// without O_NOFOLLOW): the data directory, which the user may have moved
// elsewhere behind a link, and then that target is the directory to protect.
HardenCounts harden_walk(const std::filesystem::path& root, Reach reach, int root_flags) {
    HardenCounts counts;
    // One open stream per level of depth, so a wide tree needs no more
    // descriptors than a narrow one.
    std::vector<DirStream> stack;
    auto push = [&](int parent_fd, const char* name, int flags, std::filesystem::path path) {
        bool hardened = false;
        int fd = open_and_harden_dir(parent_fd, name, flags, hardened);
        if (hardened) {
            ++counts.directories;
        }
        if (fd < 0) {
            return;
        }
        DIR* stream = ::fdopendir(fd);
        if (stream == nullptr) {
            ::close(fd);
            return;
        }
        stack.emplace_back(stream, std::move(path));
    };
    push(AT_FDCWD, root.c_str(), root_flags, root);
    while (!stack.empty()) {
        DIR* dir = stack.back().stream;
        const std::filesystem::path& dir_path = stack.back().path;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            stack.pop_back();
            continue;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        int dir_fd = ::dirfd(dir);
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            if (harden_file_at(dir_fd, entry->d_name, dir_path / entry->d_name)) {
                ++counts.files;
            }
        } else if (S_ISDIR(st.st_mode) && reach == Reach::Everything) {
            push(dir_fd, entry->d_name, O_NOFOLLOW, dir_path / entry->d_name);
        } else if (S_ISDIR(st.st_mode) && reach == Reach::FilesFolders) {
            bool hardened = false;
            UniqueFd folder(open_and_harden_dir(dir_fd, entry->d_name, O_NOFOLLOW, hardened));
            counts.directories += hardened ? 1 : 0;
        }
        // Links, sockets, pipes and devices are left alone.
    }
    return counts;
}

std::string random_suffix() {
    std::array<std::uint8_t, 8> bytes{};
    // A failed read leaves zeros: O_EXCL still refuses a name that is taken.
    (void)fill_secure_random(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
    out += "-" + std::to_string(::getpid());
    return out;
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

util::Result<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Each missing ancestor is made 0700 as well, which create_directories
    // (0777 less the umask) would not do.
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        if (part.empty() || part == current.root_path()) {
            continue;
        }
        if (::mkdir(current.c_str(), kPrivateDirMode) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            return std::unexpected(last_error());
        }
        struct stat st {};
        if (::stat(current.c_str(), &st) != 0) {
            return std::unexpected(last_error());
        }
        if (!S_ISDIR(st.st_mode)) {
            return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        }
    }
    ::chmod(dir.c_str(), kPrivateDirMode);
    return {};
}

HardenCounts harden_tree(const std::filesystem::path& dir) {
    return harden_walk(dir, Reach::Files, O_NOFOLLOW);
}

namespace {

HardenCounts harden_roots(std::span<const HardenRoot> roots, Reach reach) {
    HardenCounts total;
    for (const auto& root : roots) {
        auto counts = harden_walk(root.path, reach, root.links == Links::Follow ? 0 : O_NOFOLLOW);
        total.directories += counts.directories;
        total.files += counts.files;
    }
    return total;
}

// Raised when a later version finds something the earlier passes left loose.
constexpr std::string_view kWholeTreePass = "1";

// Whether the marker records `version`; a marker that is no file of ours is
// logged and treated as none (the next write then fails too, and says so).
bool marker_says(const std::filesystem::path& marker, std::string_view version) {
    auto fd = open_own_file_for_reading(marker);
    if (!fd) {
        if (fd.error() != std::errc::no_such_file_or_directory) {
            spdlog::warn("[privacy] 权限收紧记号 {} 读不了，整棵树再收紧一遍: {}", marker.string(),
                         fd.error().message());
        }
        return false;
    }
    std::array<char, 16> text{};
    const ssize_t n = ::read(fd->get(), text.data(), text.size());
    return n >= 0 && std::string_view(text.data(), static_cast<std::size_t>(n)) == version;
}

}  // namespace

HardenCounts harden_data_dirs(std::span<const HardenRoot> roots) {
    return harden_roots(roots, Reach::Everything);
}

HardenCounts harden_data_dirs_once(std::span<const HardenRoot> roots, const std::filesystem::path& marker) {
    if (marker_says(marker, kWholeTreePass)) {
        return harden_roots(roots, Reach::FilesFolders);
    }
    HardenCounts counts = harden_roots(roots, Reach::Everything);
    // Not written: the next start walks the whole tree again, nothing worse.
    if (auto written = write_private_file(
            marker,
            std::span(reinterpret_cast<const std::uint8_t*>(kWholeTreePass.data()), kWholeTreePass.size()));
        !written) {
        spdlog::warn("[privacy] 权限收紧记号 {} 没写上（下次启动再收紧整棵树）: {}", marker.string(),
                     written.error().message());
    }
    return counts;
}

void harden_db_files(const std::filesystem::path& db_path) {
    harden_file_at(AT_FDCWD, db_path.c_str(), db_path);
    for (const auto& companion : db_sidecar_paths(db_path)) {
        harden_file_at(AT_FDCWD, companion.c_str(), companion);
    }
}

std::vector<std::filesystem::path> db_sidecar_paths(const std::filesystem::path& db_path) {
    const std::string name = db_path.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
        return {};
    }
    const auto parent = db_path.parent_path();
    std::vector<std::filesystem::path> out;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        out.push_back(parent / (name + suffix));
    }
    return out;
}

util::Result<void, std::error_code> shred_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(last_error());
    }
    if (S_ISLNK(st.st_mode)) {
        // The link is what sits at this name; whatever it points at is not ours.
        if (::unlink(path.c_str()) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (st.st_size > 0) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid()) {
            return std::unexpected(last_error());
        }
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) {
            return std::unexpected(last_error());
        }
        if (!S_ISREG(opened.st_mode)) {
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        }
        static constexpr std::array<std::uint8_t, kChunkSize> kZeros{};
        auto remaining = static_cast<std::uint64_t>(opened.st_size);
        while (remaining > 0) {
            std::size_t chunk = remaining < kChunkSize ? static_cast<std::size_t>(remaining) : kChunkSize;
            if (auto written = write_all(fd.get(), kZeros.data(), chunk); !written) {
                return written;
            }
            remaining -= chunk;
        }
        sync_to_device(fd.get());
        if (auto closed = fd.close(); !closed) {
            return closed;
        }
    }
    if (::unlink(path.c_str()) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

util::Result<void, std::error_code> create_private_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (!fd.valid()) {
        if (errno == EEXIST) {
            return {};
        }
        return std::unexpected(last_error());
    }
    return fd.close();
}

util::Result<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
    ORVANE_TRY(fd, open_own_file_for_writing(path, OwnWrite::Truncate));
    if (auto written = write_all(fd->get(), bytes.data(), bytes.size()); !written) {
        return written;
    }
    return fd->close();
}

util::Result<std::filesystem::path, std::error_code> write_private_temp_file(
    const std::filesystem::path& dir, std::string_view prefix, std::span<const std::uint8_t> bytes) {
    std::filesystem::path temp;
    UniqueFd fd;
    // O_EXCL with 0600 at creation: the new content is never readable by others,
    // not even for the moment before a chmod.
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        temp = dir / (std::string(prefix) + random_suffix());
        fd.reset(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
        if (!fd.valid() && errno != EEXIST) {
            return std::unexpected(last_error());
        }
    }
    if (!fd.valid()) {
        return std::unexpected(std::make_error_code(std::errc::file_exists));
    }
    auto fail = [&](std::error_code ec) -> util::Result<std::filesystem::path, std::error_code> {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(ec);
    };
    if (auto written = write_all(fd.get(), bytes.data(), bytes.size()); !written) {
        return fail(written.error());
    }
    ::fchmod(fd.get(), kPrivateFileMode);
    // Unlike the other syncs, this one must succeed: the caller makes the file
    // visible under its name next, and must not before it is durable.
    int rc;
    while ((rc = ::fsync(fd.get())) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        return fail(last_error());
    }
    if (auto closed = fd.close(); !closed) {
        return fail(closed.error());
    }
    return temp;
}

util::Result<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) {
        return std::unexpected(last_error());
    }
    int rc;
    while ((rc = ::fsync(dir_fd.get())) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

util::Result<void, std::error_code> write_private_file_atomic(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> bytes) {
    const auto dir = directory_of(path);
    ORVANE_TRY(temp, write_private_temp_file(dir, "." + path.filename().string() + ".tmp-", bytes));
    if (::rename(temp->c_str(), path.c_str()) != 0) {
        const std::error_code error = last_error();
        ::unlink(temp->c_str());
        return std::unexpected(error);
    }
    // The rename has happened; a directory that cannot be synced now keeps it
    // in the kernel's hands all the same.
    (void)sync_directory(dir);
    return {};
}

util::Result<std::uint64_t, std::error_code> copy_private_file(const std::filesystem::path& source,
                                                               const std::filesystem::path& destination) {
    // Read through a link: a database the user keeps elsewhere is still hers.
    ORVANE_TRY(in, open_own_file_for_reading(source, Links::Follow));
    // Truncated only after checking it is not the source itself, which the
    // truncation would empty before a byte was read.
    ORVANE_TRY(out, open_own_file_for_writing(destination, OwnWrite::ReadWrite));
    struct stat in_st {};
    struct stat out_st {};
    if (::fstat(in->get(), &in_st) != 0 || ::fstat(out->get(), &out_st) != 0) {
        return std::unexpected(last_error());
    }
    if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (::ftruncate(out->get(), 0) != 0) {
        return std::unexpected(last_error());
    }
    std::array<std::uint8_t, kChunkSize> buffer{};
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            break;
        }
        ORVANE_TRY(written, write_all(out->get(), buffer.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::uint64_t>(n);
    }
    sync_to_device(out->get());
    ::fchmod(out->get(), kPrivateFileMode);
    ORVANE_TRY(closed, out->close());
    return total;
}

util::Result<void, std::error_code> write_all_bytes(int fd, std::span<const char> bytes) {
    return write_all(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace orvane::util
