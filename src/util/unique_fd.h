#pragma once
// A file descriptor closed on every path out of a scope. Not thread-safe; one
// owner at a time.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/result.h"

namespace orvane::util {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closing is where some file systems report a failed write-back.
    Result<void, std::error_code> close() {
        int fd = release();
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        return {};
    }

private:
    int fd_;
};

}  // namespace orvane::util
