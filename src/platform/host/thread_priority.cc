// Linux gives every thread its own nice value; utility work runs a few steps nicer.
#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace orvane::platform {

void useUtilityPriority() {
  constexpr int utilityNice = 5;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), utilityNice);
}

}  // namespace orvane::platform
