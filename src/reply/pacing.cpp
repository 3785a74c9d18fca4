#include "reply/pacing.h"

#include <cmath>
#include <thread>

#include "util/random.h"

namespace orvane::reply {

void pause_for(const Sleep& sleep, std::chrono::milliseconds duration) {
    if (sleep) {
        sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

std::chrono::milliseconds bubble_pause(std::int64_t spread_ms) {
    const double u = util::random_unit();
    return std::chrono::milliseconds(
        400 + static_cast<std::int64_t>(std::floor(u * static_cast<double>(spread_ms))));
}

}  // namespace orvane::reply
