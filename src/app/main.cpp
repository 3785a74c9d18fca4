// Process entry. The desktop shell is assembled here once it exists; until
// then the program says so and exits with a failure code.
#include <cstdio>

#include "util/app_identity.h"

int main() {
    std::fprintf(stderr, "%.*s %.*s: the desktop shell is not built yet\n",
                 static_cast<int>(orvane::kAppName.size()), orvane::kAppName.data(),
                 static_cast<int>(orvane::kAppVersion.size()), orvane::kAppVersion.data());
    return 1;
}
