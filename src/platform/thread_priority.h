#pragma once

namespace orvane::platform {

// Gives the calling thread the highest scheduling class this back end allows a load
// thread: user-interactive quality of service on macOS. The host back end keeps the
// default scheduling, since anything higher needs privileges there and, taken as root,
// would let busy threads starve the rest of the machine. Never fails.
void raiseThreadPriority();

}  // namespace orvane::platform
