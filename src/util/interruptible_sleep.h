#pragma once
// Waits that the end of the program cuts short. Any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane::util {

class InterruptibleSleep {
public:
    // Returns after `duration`, or at once once interrupted.
    void sleep(std::chrono::milliseconds duration);
    // Every wait under way and every later one returns at once.
    void interrupt();
    bool interrupted();

private:
    std::mutex mutex_;  // guards interrupted_
    std::condition_variable wake_;
    bool interrupted_ = false;
};

}  // namespace orvane::util
