#include "util/result.h"

#include <spdlog/spdlog.h>

namespace orvane::util {

void log_ignored_failure(std::string_view what, std::string_view error) {
    spdlog::warn("{}: {}", what, error);
}

}  // namespace orvane::util
