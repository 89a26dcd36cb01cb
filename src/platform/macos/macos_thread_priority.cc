// Quality-of-service classes of the calling thread. A refusal (a thread that left the
// QoS system) keeps the class it had, as the interface allows.
#include <pthread/qos.h>

#include "platform/thread_priority.h"

namespace orvane::platform {

void useUtilityPriority() { pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0); }

void raiseThreadPriority() { pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0); }

}  // namespace orvane::platform
