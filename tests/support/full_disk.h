#pragma once
// A small file system of its own at a folder, filled to its last block: what
// a program writes there fails as on a full disk (ENOSPC). It is a tmpfs in a
// mount namespace of the calling thread's own, so it leaves with the test
// process whatever happens, and the children that thread starts see it.
// Mounting needs root (CI runs as root); error() says why it is not there.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::test {

class FullDisk {
public:
    explicit FullDisk(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir);
        if (::unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Nothing mounted from here on reaches the namespace it came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("make / private: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=64k,mode=0700,uid=" + std::to_string(::getuid());
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::vector<char> block(4096, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        const int filled = errno;
        if (fd < 0 || filled != ENOSPC) {
            error_ = std::string("fill: ") + std::strerror(filled);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~FullDisk() {
        if (mounted_) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Empty when the folder is a full disk.
    const std::string& error() const { return error_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace orvane::test
