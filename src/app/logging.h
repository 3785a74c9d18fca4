#pragma once
// The process log: standard output, the rotating "Orvane.log" in the log
// directory, and a forward to the pages. Every line starts with its bracketed
// area tag; the pattern around it is ours.
//
// Threading: configure_logging runs once on the main thread before any other
// thread logs; set_page_log_hook may be called from any thread at any time.

#include <spdlog/common.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace spdlog {
class logger;
}

namespace orvane::app {

inline constexpr std::size_t kLogFileSizeLimit = 10'485'760;
// Orvane.log and two rotated copies.
inline constexpr std::size_t kLogFilesKept = 3;
inline constexpr std::string_view kLogFileName = "Orvane.log";

// Debug when `orvane_debug` is exactly "1"; else debug when `log_filter` is
// valid UTF-8 and contains "debug" once ASCII letters are lower-cased (a plain
// substring test, so "app=DEBUG" turns on debug for everything); else info.
// A null pointer is an unset variable.
spdlog::level::level_enum log_level_for(const char* orvane_debug, const char* log_filter);

// The same rule over ORVANE_DEBUG and ORVANE_LOG of this process.
spdlog::level::level_enum log_level_from_environment();

// Receives every record that passes the level, already formatted (no line
// break). Runs on the logging thread; it must not log itself (such records
// are dropped rather than forwarded again).
using PageLogHook = std::function<void(spdlog::level::level_enum level, std::string_view line)>;

// Installs the hook that forwards records to the pages; an empty hook turns
// forwarding off (the state until the shell exists).
void set_page_log_hook(PageLogHook hook);

struct LogFileError {
    std::filesystem::path path;
    std::string message;
};

// Builds the logger with the three sinks in their order and the given level.
// The file and its rotated copies are created 0600 (also after each rotation);
// the directory is made a folder of the program's own (ensure_own_folder): a
// link or anything else in its place is refused, and the error names the
// folder. When the file cannot be opened the logger keeps its other sinks and
// the error is returned beside it.
struct BuiltLogger {
    std::shared_ptr<spdlog::logger> logger;
    util::Result<void, LogFileError> file;
};
BuiltLogger build_logger(const std::filesystem::path& log_dir, spdlog::level::level_enum level);

// build_logger over platform::log_dir() with the level of the environment,
// installed as spdlog's default logger. A file that cannot be opened is logged
// as a warning; the process goes on logging to its other sinks.
void configure_logging();

}  // namespace orvane::app
