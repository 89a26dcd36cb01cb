// Linux gives every thread its own nice value; utility work runs a few steps nicer.
#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace orvane::platform {

void useUtilityPriority() {
  constexpr int utilityNice = 5;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), utilityNice);
}

// Real-time or negative-nice scheduling is for root only on Linux, and a calibration runs
// as root: spinning threads at such a priority would starve every other process.
void raiseThreadPriority() {}

}  // namespace orvane::platform
