#include <ostream>

#include "cli/commands.h"
#include "core/fan_control.h"

namespace orvane::cli {

void Status::run(CommandContext& ctx) const {
  FanControl fans(ctx.platform, ctx.eventLog);
  ThermalStatus snapshot = fans.status();
  ctx.out << snapshot.toJson().pretty(/*sortKeys=*/true) << '\n';
}

}  // namespace orvane::cli
