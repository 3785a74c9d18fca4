#pragma once
// Private files and directories: everything written about the user is owner-only
// (directories 0700, files 0600), and files that held plaintext user data or
// secrets are overwritten with zeros and synced before removal.
//
// None of these follow a symbolic link into something it would change: a link
// found where a file is expected is handled as the link itself.
// All functions are thread-safe (they share no state).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/own_files.h"
#include "util/result.h"

namespace orvane::util {

// Creates the directory and missing ancestors with 0700, then sets 0700 on it
// (a failure of that last step is ignored). Returns the creation error, if any.
util::Result<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

struct HardenCounts {
    std::uint64_t directories = 0;
    std::uint64_t files = 0;
};

// Sets 0700 on the directory and 0600 on each regular file directly inside it;
// returns how many modes were set. Subdirectories are not entered; links are
// left alone, a link in the directory's own place too; errors are ignored.
//
// Here and below, a file with more than one name (a hard link) keeps its
// mode, logged: its other names may lie in anyone's folder.
HardenCounts harden_tree(const std::filesystem::path& dir);

// A folder the start's pass begins at. Its own name is followed only for a
// folder the user may keep elsewhere behind a link (the data folder); below
// it no link ever is.
struct HardenRoot {
    std::filesystem::path path;
    Links links = Links::Refuse;
};

// Walks each directory depth-first (links never followed): directories 0700,
// regular files 0600. Directories that do not exist are skipped.
HardenCounts harden_data_dirs(std::span<const HardenRoot> roots);

// harden_data_dirs, the first time: then it records the pass in `marker`
// (0600), and from then on sets the modes of each root, of the files directly
// inside it and of the directories directly inside it, without entering
// those. What the program writes is private from the start, and a private
// directory keeps other users out of all that lies below it, so a start costs
// the same however many pictures she keeps.
HardenCounts harden_data_dirs_once(std::span<const HardenRoot> roots, const std::filesystem::path& marker);

// Sets 0600 on the database file and each companion that exists.
void harden_db_files(const std::filesystem::path& db_path);

// "-wal", "-shm", "-journal" companions, in that order; empty when the last part
// of the path is not a plain UTF-8 file name or the path has no parent.
std::vector<std::filesystem::path> db_sidecar_paths(const std::filesystem::path& db_path);

// Overwrites the file with zeros in 8192-byte chunks, syncs, removes it.
// A link is removed as a link; its target is never touched.
util::Result<void, std::error_code> shred_file(const std::filesystem::path& path);

// Writes all bytes to the descriptor, retrying short and interrupted writes;
// a write that takes nothing is EIO.
util::Result<void, std::error_code> write_all_bytes(int fd, std::span<const char> bytes);
// Creates an empty 0600 file unless something is already at the path (which is
// then left as it is, and is no failure).
util::Result<void, std::error_code> create_private_file(const std::filesystem::path& path);

// Creates (0600) or truncates the file and writes all bytes.
util::Result<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

// Writes to a temporary file beside `path`, syncs, and renames it over `path`,
// so a crash leaves either the old or the new content.
util::Result<void, std::error_code> write_private_file_atomic(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> bytes);

// A new 0600 file in `dir` named `prefix` + a random suffix, holding the bytes,
// synced and closed; returns its path. Nothing else can have opened it.
util::Result<std::filesystem::path, std::error_code> write_private_temp_file(
    const std::filesystem::path& dir, std::string_view prefix, std::span<const std::uint8_t> bytes);

// fsync on the directory, so that names created or removed in it are durable.
util::Result<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Copies in 8192-byte chunks into a 0600 destination, syncs it; returns the byte count.
util::Result<std::uint64_t, std::error_code> copy_private_file(const std::filesystem::path& source,
                                                               const std::filesystem::path& destination);

}  // namespace orvane::util
