#include "platform/thread_priority.h"

namespace orvane::platform {

// Real-time or negative-nice scheduling is for root only on Linux, and a calibration runs
// as root: spinning threads at such a priority would starve every other process.
void raiseThreadPriority() {}

}  // namespace orvane::platform
