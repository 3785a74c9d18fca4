#include "util/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvane::util {

namespace {

std::string failure(std::string_view what, const std::filesystem::path& path, int error) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

}  // namespace

util::Result<std::optional<RegularFileContent>, std::string> read_regular_file(
    const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<RegularFileContent>();
        }
        return std::unexpected(failure("open", path, errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int error = errno;
        ::close(fd);
        return std::unexpected(failure("stat", path, error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    }
    RegularFileContent content;
    char buffer[8192];
    for (;;) {
        // One byte past the limit tells whether there is more.
        std::size_t want = std::min(sizeof buffer, limit + 1 - content.bytes.size());
        ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            ::close(fd);
            return std::unexpected(failure("read", path, error));
        }
        if (got == 0) {
            break;
        }
        content.bytes.append(buffer, static_cast<std::size_t>(got));
        if (content.bytes.size() > limit) {
            content.bytes.resize(limit);
            content.truncated = true;
            break;
        }
    }
    ::close(fd);
    return std::optional<RegularFileContent>(std::move(content));
}

}  // namespace orvane::util
