#include "app/seams.h"

namespace orvane::app {

SeamError not_built(std::string_view what) {
    return SeamError{"not built yet: " + std::string(what)};
}

}  // namespace orvane::app
