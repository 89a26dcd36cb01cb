#pragma once

namespace orvane::platform {

// Lowers the calling thread to the priority of background utility work (the daemon's
// workers). Best effort: a refusal leaves the priority as it was. Supplied by each back end.
void useUtilityPriority();

}  // namespace orvane::platform
