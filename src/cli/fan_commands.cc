// `max`, `auto` and `set`: one-shot fan writes through a FanControl of the command's own. A
// stop signal waits for the writes to be done (a signal between the "Ftst" unlock and the
// mode writes would leave the fans neither taken nor handed back), then takes its course.
#include <ostream>
#include <stdexcept>
#include <string>

#include "cli/commands.h"
#include "core/fan_control.h"
#include "platform/posix/stop_signals.h"

namespace orvane::cli {
namespace {

constexpr const char* arrow = " \u2192 ";

// Refuses a fan the machine does not have before anything is written: it has no keys, and
// its unlock would only time out, after seconds, with a hint of root that does not help. A
// count that cannot be read leaves the fan to the write, as for a machine that has it.
void requireFan(FanControl& fans, int fan) {
  int count = 0;
  try {
    count = fans.fanCount();
  } catch (const OrvaneError&) {
    return;
  }
  if (fan < count) return;
  const std::string has =
      count == 0   ? "no fans"
      : count == 1 ? "1 fan (0)"
                   : std::to_string(count) + " fans (0 to " + std::to_string(count - 1) + ")";
  throw std::runtime_error("This Mac has " + has + "; there is no fan " + std::to_string(fan));
}

}  // namespace

void Max::run(CommandContext& ctx) const {
  FanControl fans(ctx.platform, ctx.eventLog);
  {
    platform::HeldStopSignals hold;
    fans.setMax();
  }
  // Read at once: the actual speeds are those of this moment, not the new targets.
  for (const auto& f : fans.status().fans)
    ctx.out << "Fan " << f.index << ": " << f.actualRPM << " RPM" << arrow << "max (" << f.maxRPM
            << " RPM)\n";
}

void Auto::run(CommandContext& ctx) const {
  // A failed launch, or no such application running, is no reason to keep the fans.
  ctx.platform.launcher->run(ctx.platform.system->systemPath(killallPath), {desktopAppName},
                             /*toNullDevice=*/true);
  FanControl fans(ctx.platform, ctx.eventLog);
  // The reset is reported only when it happened: a refused write (no root) that leaves a
  // fan under manual control is a failure, not a reset.
  try {
    platform::HeldStopSignals hold;
    fans.closeAndHandBack();
  } catch (const OrvaneError& e) {
    if (e.kind() != OrvaneError::Kind::writeFailed) throw;
    throw std::runtime_error(handBackFailure(e.what()));
  }
  ctx.out << "Fans reset to Apple defaults\n";
}

void SetSpeed::run(CommandContext& ctx) const {
  FanControl fans(ctx.platform, ctx.eventLog);
  const float r = static_cast<float>(rpm);
  // The lines show the typed number, not the float written.
  if (!fan) {
    {
      platform::HeldStopSignals hold;
      fans.setAllFans(r);
    }
    const int n = fans.fanCount();
    for (int i = 0; i < n; ++i) ctx.out << "Fan " << i << arrow << rpm << " RPM\n";
    return;
  }
  requireFan(fans, static_cast<int>(*fan));
  {
    platform::HeldStopSignals hold;
    fans.setSpeed(static_cast<int>(*fan), r);
  }
  ctx.out << "Fan " << *fan << arrow << rpm << " RPM\n";
}

}  // namespace orvane::cli
