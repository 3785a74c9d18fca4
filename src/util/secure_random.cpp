#include "util/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace orvane::util {

Result<void, std::error_code> fill_secure_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace orvane::util
