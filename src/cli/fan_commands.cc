// `max`, `auto` and `set`: one-shot fan writes through a FanControl of the command's own. A
// stop signal waits for the writes to be done (a signal between the "Ftst" unlock and the
// mode writes would leave the fans neither taken nor handed back), then takes its course.
#include <ostream>
#include <stdexcept>

#include "cli/commands.h"
#include "core/fan_control.h"
#include "platform/posix/stop_signals.h"

namespace orvane::cli {
namespace {

constexpr const char* arrow = " \u2192 ";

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
  {
    platform::HeldStopSignals hold;
    fans.setSpeed(static_cast<int>(*fan), r);
  }
  ctx.out << "Fan " << *fan << arrow << rpm << " RPM\n";
}

}  // namespace orvane::cli
