#pragma once
// Child processes spoken to through pipes: starting one, writing to its
// standard input, reading its standard output line by line, ending it.
//
// Threading: the functions share no state and may run on any thread; a
// LineReader belongs to one thread at a time.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvane::platform {

// Reads one "\n"-terminated line at a time from a file descriptor it owns,
// through a buffer of 8192 bytes.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Appends the next line (with its "\n" when there is one) to `line` and
    // returns the number of bytes read; 0 at the end of the stream. Reads
    // interrupted by a signal are repeated.
    util::Result<std::size_t, std::string> read_line(std::string& line);
    // The same, waiting no later than `deadline`: none when the line is not
    // complete by then (what did arrive stays in `line`).
    util::Result<std::optional<std::size_t>, std::string> read_line_until(
        std::string& line, std::chrono::steady_clock::time_point deadline);

private:
    int fd_;
    std::array<char, 8192> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// A started child: the write end of its standard input and the read end of
// its standard output, both owned by the caller.
struct PipedChild {
    pid_t pid = 0;
    int stdin_fd = -1;
    int stdout_fd = -1;
};

// Starts the program (searched on PATH when it holds no "/") with piped
// standard input and output, standard error on the null device, and this
// process's environment and working directory. Every descriptor of ours is
// close-on-exec; no shell is involved. The error is the system's text.
util::Result<PipedChild, std::string> spawn_piped(const std::string& program,
                                                  const std::vector<std::string>& args);

// Writes all of `data`. A write to a pipe whose reader has gone fails with
// EPIPE instead of ending the process with SIGPIPE. The error text, or none.
std::optional<std::string> write_all_no_sigpipe(int fd, std::string_view data);

// SIGKILL, then waits for the child so that no zombie is left behind.
void kill_and_reap(pid_t pid);

}  // namespace orvane::platform
