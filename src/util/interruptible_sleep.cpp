#include "util/interruptible_sleep.h"

namespace orvane::util {

void InterruptibleSleep::sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return interrupted_; });
}

void InterruptibleSleep::interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    wake_.notify_all();
}

bool InterruptibleSleep::interrupted() {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

}  // namespace orvane::util
