/*
 * Reads the fans' current state and prints it as key-sorted, pretty-printed JSON on standard
 * output.
 */
#include <ostream>

#include "cli/commands.h"
#include "core/fan_control.h"

namespace orvane::cli {

void Status::run(CommandContext& ctx) const {
  FanControl fans(ctx.platform, ctx.eventLog);
  ThermalStatus snapshot = fans.status();
  printProduct(ctx.out, snapshot.toJson().pretty(/*sortKeys=*/true));
}

}  // namespace orvane::cli
