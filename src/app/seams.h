#pragma once
// Services of other subsystems that the start-up calls but that are not in the
// tree yet. Each answers with an explicit "not built yet" error (never a fake
// success), which the caller logs; each is replaced by the real call when its
// subsystem lands.

#include <string>
#include <string_view>

namespace orvane::app {

struct SeamError {
    std::string message;
};

// "not built yet: <what>".
SeamError not_built(std::string_view what);

}  // namespace orvane::app
