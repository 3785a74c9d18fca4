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

struct DotenvParse {
    std::vector<DotenvEntry> entries;  // in file order, up to the first bad line
    std::size_t bad_line = 0;          // 1-based line that stopped the reading; 0: none
};

DotenvParse parse_dotenv(std::string_view text);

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
};

// Finds and reads the `.env` file and sets each variable that `env` does not
// hold yet (the environment wins over the file; the first pair for a name wins
// within it). A missing or unreadable file changes nothing.
DotenvLoad load_dotenv(const std::filesystem::path& start_dir, EnvironmentSink& env);

}  // namespace orvane::util
