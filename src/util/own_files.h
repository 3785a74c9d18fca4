#pragma once
// Opening the files and folders the program keeps in its own folders (data,
// cache, logs, config) so that nothing planted there can stall it or make it
// write elsewhere: no link is followed, a FIFO, device or socket is refused
// before it can block an open() or a read(), a file that has another name as
// well (a hard link) is replaced by a new one rather than written through, and
// a folder of its own that is a link is refused.
//
// Only the last part of a path is checked: the folders above it are the
// user's (a data folder moved elsewhere behind a link is still hers).
// Thread-safe: no shared state.

#include <filesystem>
#include <system_error>

#include "util/result.h"
#include "util/unique_fd.h"

namespace orvane::util {

// Why an own file or folder was refused, beyond what errno says.
enum class OwnFileRefusal {
    NotRegularFile = 1,  // a FIFO, device, socket or folder where a file belongs
    Link,                // a symbolic link where a file belongs
    LinkedFolder,        // a symbolic link where a folder of the program's own belongs
    NotAFolder,          // something else where a folder of the program's own belongs
    OtherNames,          // a file with another name as well (a hard link) where only one the
                         // program wrote belongs
};
const std::error_category& own_file_category();
std::error_code make_error_code(OwnFileRefusal refusal);

// Whether a link at the file's own name is followed: only for a file that
// the user may keep elsewhere (the settings, .env, the database copied).
enum class Links { Follow, Refuse };

// The regular file at `path`, open for reading and blocking again (the open
// itself never waits). ENOENT when nothing is there.
Result<UniqueFd, std::error_code> open_own_file_for_reading(const std::filesystem::path& path,
                                                            Links links = Links::Refuse);

enum class OwnWrite {
    Truncate,   // write-only, emptied
    Append,     // write-only, appended to
    ReadWrite,  // read-write, content kept
};

// The regular file at `path`, created 0600 when missing, open for writing and
// blocking again. A file with more than one name is first replaced by a new
// empty file under this name (logged); the other names keep their content.
Result<UniqueFd, std::error_code> open_own_file_for_writing(const std::filesystem::path& path, OwnWrite mode);

// A folder of the program's own: created 0700 (its missing ancestors as
// ensure_private_dir makes them), or the folder already there set to 0700
// through its own descriptor. A link or a non-folder at `dir` is refused and
// left as it is.
Result<void, std::error_code> ensure_own_folder(const std::filesystem::path& dir);

}  // namespace orvane::util

template <>
struct std::is_error_code_enum<orvane::util::OwnFileRefusal> : std::true_type {};
