#pragma once
// The X pointer is one for the whole display while the test programs run in
// parallel: a test that moves it and watches the result holds this lock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvane::test {

class PointerLock {
public:
    PointerLock() {
        std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
        for (char& c : display) {
            if (c == '/' || c == ':')
                c = '_';
        }
        fd_ = open(("/tmp/orvane-pointer" + display + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            flock(fd_, LOCK_EX);
        }
    }
    ~PointerLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    PointerLock(const PointerLock&) = delete;
    PointerLock& operator=(const PointerLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace orvane::test
