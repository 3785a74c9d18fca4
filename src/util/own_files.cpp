#include "util/own_files.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/private_files.h"

namespace orvane::util {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

class OwnFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "own-file"; }
    std::string message(int value) const override {
        switch (static_cast<OwnFileRefusal>(value)) {
            case OwnFileRefusal::NotRegularFile:
                return "is not a regular file (a FIFO, device, socket or folder in its place)";
            case OwnFileRefusal::Link:
                return "is a symbolic link, not followed";
            case OwnFileRefusal::LinkedFolder:
                return "is a symbolic link where a folder of the program's own belongs, not followed";
            case OwnFileRefusal::NotAFolder:
                return "is not a folder";
            case OwnFileRefusal::OtherNames:
                return "has another name as well (a hard link): not a file the program wrote";
        }
        return "refused";
    }
};

// What lies at the path, without following a link: refused unless a regular
// file or nothing. Looked at before the open so that no device is ever opened.
std::error_code refusal_before_open(const std::filesystem::path& path, Links links = Links::Refuse) {
    struct stat st {};
    const int looked = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked != 0) {
        return errno == ENOENT ? std::error_code() : last_error();
    }
    if (S_ISLNK(st.st_mode)) {
        return make_error_code(OwnFileRefusal::Link);
    }
    if (!S_ISREG(st.st_mode)) {
        return make_error_code(OwnFileRefusal::NotRegularFile);
    }
    return {};
}

// The open's errno in our words: O_NOFOLLOW answers a link with ELOOP, and a
// non-blocking write-only open of a FIFO nobody reads with ENXIO.
std::error_code open_error() {
    if (errno == ELOOP) {
        return make_error_code(OwnFileRefusal::Link);
    }
    if (errno == ENXIO) {
        return make_error_code(OwnFileRefusal::NotRegularFile);
    }
    return last_error();
}

// O_NONBLOCK kept the open from waiting; reads and writes of a regular file
// never wait for it anyway, but descriptors handed on (to curl, a sink) must
// behave as plain ones.
Result<void, std::error_code> make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

}  // namespace

const std::error_category& own_file_category() {
    static const OwnFileCategory category;
    return category;
}

std::error_code make_error_code(OwnFileRefusal refusal) {
    return {static_cast<int>(refusal), own_file_category()};
}

namespace {

struct OpenedFile {
    UniqueFd fd;
    struct stat info {};
};

// Looks, opens without waiting and looks again at what was opened: a regular
// file, or refused.
Result<OpenedFile, std::error_code> open_regular(const std::filesystem::path& path, int flags, Links links) {
    if (std::error_code refused = refusal_before_open(path, links)) {
        return std::unexpected(refused);
    }
    flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    OpenedFile opened{UniqueFd(::open(path.c_str(), flags, 0600))};
    if (!opened.fd.valid()) {
        return std::unexpected(open_error());
    }
    // Something may have taken the name since the look.
    if (::fstat(opened.fd.get(), &opened.info) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(opened.info.st_mode)) {
        return std::unexpected(make_error_code(OwnFileRefusal::NotRegularFile));
    }
    return opened;
}

}  // namespace

Result<UniqueFd, std::error_code> open_own_file_for_reading(const std::filesystem::path& path, Links links) {
    ORVANE_TRY(opened, open_regular(path, O_RDONLY, links));
    ORVANE_TRY(blocking, make_blocking(opened->fd.get()));
    return std::move(opened->fd);
}

Result<UniqueFd, std::error_code> open_own_file_for_writing(const std::filesystem::path& path,
                                                            OwnWrite mode) {
    int flags = O_CREAT;
    flags |= mode == OwnWrite::ReadWrite ? O_RDWR : O_WRONLY;
    flags |= mode == OwnWrite::Append ? O_APPEND : 0;
    UniqueFd fd;
    // Two rounds at most: the second opens the new file made after a replace.
    // Never O_TRUNC: it would empty a hard link's other file before the check
    // could see it.
    for (int round = 0; round < 2; ++round) {
        ORVANE_TRY(opened, open_regular(path, flags | (round == 1 ? O_EXCL : 0), Links::Refuse));
        fd = std::move(opened->fd);
        if (opened->info.st_nlink <= 1) {
            break;
        }
        spdlog::warn("[privacy] {} 另有 {} 个名字（硬链接），不往里写，换成一个新文件", path.string(),
                     opened->info.st_nlink - 1);
        fd.reset();
        // Only this name goes: the file lives on under its other names.
        if (::unlink(path.c_str()) != 0) {
            return std::unexpected(last_error());
        }
    }
    if (mode == OwnWrite::Truncate && ::ftruncate(fd.get(), 0) != 0) {
        return std::unexpected(last_error());
    }
    (void)::fchmod(fd.get(), 0600);  // a loose mode of an old file; the content is ours either way
    ORVANE_TRY(blocking, make_blocking(fd.get()));
    return fd;
}

Result<void, std::error_code> ensure_own_folder(const std::filesystem::path& dir) {
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty()) {
        ORVANE_TRY(made, ensure_private_dir(parent));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(last_error());
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                return std::unexpected(make_error_code(OwnFileRefusal::LinkedFolder));
            }
            if (!S_ISDIR(st.st_mode)) {
                return std::unexpected(make_error_code(OwnFileRefusal::NotAFolder));
            }
        }
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    (void)::fchmod(fd.get(), 0700);  // a folder of another owner keeps its mode; its use then fails
    return {};
}

}  // namespace orvane::util
