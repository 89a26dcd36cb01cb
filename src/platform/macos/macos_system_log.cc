// The unified system log. The format must be a literal; the line is marked public so
// that it is shown in full rather than as <private>.
#include <os/log.h>

#include "platform/macos/macos_backend.h"

namespace orvane::platform {

void writeUnifiedLog(const std::string& line) {
  os_log_with_type(OS_LOG_DEFAULT, OS_LOG_TYPE_DEFAULT, "%{public}s", line.c_str());
}

}  // namespace orvane::platform
