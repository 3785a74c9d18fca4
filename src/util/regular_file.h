#pragma once
// Reading a small file of the user's (settings, .env) without ever blocking:
// a FIFO, a device or a socket in its place would stall the reader in open()
// or read() for good, so anything but a regular file is refused. A link to a
// regular file is followed only for a file of the user's choosing (.env); in
// the program's own folders it is refused (own_files.h). Thread-safe (no
// shared state).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "util/own_files.h"
#include "util/result.h"

namespace orvane::util {

struct RegularFileContent {
    std::string bytes;       // at most the limit
    bool truncated = false;  // the file holds more than the limit
};

// The file's first `limit` bytes; none when it does not exist. The error text
// names the file and the reason (not a regular file, unreadable, ...).
util::Result<std::optional<RegularFileContent>, std::string> read_regular_file(
    const std::filesystem::path& path, std::size_t limit, Links links = Links::Follow);

}  // namespace orvane::util
