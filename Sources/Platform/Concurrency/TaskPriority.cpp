#include "Platform/Concurrency/TaskPriority.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace sonoscribe {

void applyToCurrentThread(TaskPriority priority) noexcept {
    int niceness = 0;
    switch (priority) {
        case TaskPriority::high:
        case TaskPriority::medium: return;
        case TaskPriority::low: niceness = 5; break;
        case TaskPriority::background: niceness = 10; break;
    }
    // On Linux the nice value belongs to the thread named by its id. Failure leaves the default weight.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
}

}  // namespace sonoscribe
