#include "platform/posix/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane::platform {

namespace {
// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
}  // namespace

void lower_current_thread_priority() {
    // On Linux both apply to the one thread named by its id.
    const auto thread_id = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, thread_id, 19);
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(thread_id),
                    kIoprioClassIdle << kIoprioClassShift);
}

}  // namespace orvane::platform
