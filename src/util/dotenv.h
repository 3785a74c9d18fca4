#pragma once
// The `.env` file read once at start, and the two strict text readers applied to
// stored settings.
//
// A `.env` file holds KEY=VALUE lines:
//   - a leading UTF-8 byte-order mark is skipped; lines end at "\n" or "\r\n";
//   - blank lines and lines whose first non-blank character is "#" are skipped;
//   - a line may start with "export" and blanks;
//   - KEY is a letter or "_", then letters, digits, "_" or "."; blanks may stand
//     around "=";
//   - VALUE is empty, or '...' (taken literally), or "..." (escapes \\ \" \' \$
//     \n \r \t), or bare text up to the end of the line or to a "#" that follows
//     a blank, trailing blanks dropped, where "\" makes the next character plain;
//   - after a quoted value only blanks or a "#" comment may follow.
// A line that fits none of this stops the reading: the pairs before it count,
// nothing after it does. "$NAME" is not expanded. A quoted value ends on its line.
//
// Bounds, because everything read lands in the environment that every child
// process (the web view's helpers among them) inherits, and setenv grows slow
// with many names: a value longer than kDotenvMaxValueBytes, line
// kDotenvMaxLines + 1 and the line that reaches past kDotenvMaxBytes each stop
// the reading as a bad line does, with one warning naming the line.
//
// Pure functions are thread-safe; see `process_environment` for the rest.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::util {

// True for "true" in any letter case and for exactly "1"; nothing else
// (" true", "yes" and "TRUE " are false).
bool parse_flag_text(std::string_view text);

// An optional "+" or "-" and at least one decimal digit, nothing else, within
// the signed 64-bit range.
std::optional<std::int64_t> parse_i64_text(std::string_view text);

struct DotenvEntry {
    std::string key;
    std::string value;
    bool operator==(const DotenvEntry&) const = default;
};

inline constexpr std::size_t kDotenvMaxValueBytes = 32 * 1024;
inline constexpr std::size_t kDotenvMaxLines = 1000;
inline constexpr std::size_t kDotenvMaxBytes = 256 * 1024;

// Why the reading stopped early.
enum class DotenvStop { None, BadLine, ValueTooLong, TooManyLines, TooLarge };

struct DotenvParse {
    std::vector<DotenvEntry> entries;  // in file order, up to the first bad line
    std::size_t bad_line = 0;          // 1-based line that stopped the reading; 0: none
    DotenvStop stop = DotenvStop::None;
};

// `more_follows`: `text` is the first kDotenvMaxBytes of a longer file, so its
// last line is cut and stops the reading (TooLarge).
DotenvParse parse_dotenv(std::string_view text, bool more_follows = false);

// Where the variables of a `.env` file go.
class EnvironmentSink {
public:
    virtual ~EnvironmentSink() = default;
    virtual bool is_set(const std::string& name) const = 0;
    virtual void set(const std::string& name, const std::string& value) = 0;
};

// The process environment. setenv is not safe while other threads read the
// environment, so use it only at start, before any thread is started.
EnvironmentSink& process_environment();

// The first regular file (links followed) among start_dir/.env,
// start_dir/../.env and start_dir/../../.env. A directory named ".env" (a
// Python virtual environment, say) is passed over.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start_dir);

struct DotenvLoad {
    std::optional<std::filesystem::path> file;  // the file found, if any
    bool unreadable = false;                    // found but could not be read
    std::size_t set = 0;                        // variables set from the file
    std::size_t kept = 0;                       // pairs passed over: the variable was set already
    std::size_t bad_line = 0;                   // as in DotenvParse
    DotenvStop stop = DotenvStop::None;
};

// Finds and reads the `.env` file and sets each variable that `env` does not
// hold yet (the environment wins over the file; the first pair for a name wins
// within it). A missing or unreadable file changes nothing. A bound that stops
// the reading logs one warning with the line. Never blocks on a FIFO.
DotenvLoad load_dotenv(const std::filesystem::path& start_dir, EnvironmentSink& env);

}  // namespace orvane::util
