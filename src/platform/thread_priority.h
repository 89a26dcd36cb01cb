#pragma once

namespace orvane::platform {

// Scheduling classes of our own threads. Best effort and never failing: a refusal leaves
// the priority as it was. Supplied by each back end.

// Lowers the calling thread to the priority of background utility work (the daemon's
// workers).
void useUtilityPriority();

// Gives the calling thread the highest scheduling class this back end allows a load
// thread: user-interactive quality of service on macOS. The host back end keeps the
// default scheduling, since anything higher needs privileges there and, taken as root,
// would let busy threads starve the rest of the machine.
void raiseThreadPriority();

}  // namespace orvane::platform
