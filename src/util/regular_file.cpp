#include "util/regular_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/own_files.h"
#include "util/unique_fd.h"

namespace orvane::util {

namespace {

std::string failure(std::string_view what, const std::filesystem::path& path, int error) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

// Up to `limit` bytes of the open regular file.
util::Result<std::optional<RegularFileContent>, std::string> read_up_to(const UniqueFd& fd,
                                                                        const std::filesystem::path& path,
                                                                        std::size_t limit) {
    RegularFileContent content;
    char buffer[8192];
    for (;;) {
        // One byte past the limit tells whether there is more.
        std::size_t want = std::min(sizeof buffer, limit + 1 - content.bytes.size());
        ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(failure("read", path, errno));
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
    return std::optional<RegularFileContent>(std::move(content));
}

}  // namespace

util::Result<std::optional<RegularFileContent>, std::string> read_regular_file(
    const std::filesystem::path& path, std::size_t limit, Links links) {
    auto fd = open_own_file_for_reading(path, links);
    if (!fd) {
        if (fd.error() == std::errc::no_such_file_or_directory) {
            return std::optional<RegularFileContent>();
        }
        return std::unexpected(fmt::format("{} {}", path.string(), fd.error().message()));
    }
    return read_up_to(*fd, path, limit);
}

}  // namespace orvane::util
