#include "cli/stop_path.h"

#include <exception>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/console_writer.h"
#include "core/fan_control.h"
#include "platform/posix/stop_signals.h"

namespace orvane::cli {

StopPath::Source StopPath::stopSignals() {
  platform::StopSignals signals;
  return {[signals]() mutable { return signals.wait(); },
          [](std::thread& waiter) { platform::StopSignals::release(waiter); }};
}

platform::Clock& StopPath::realClock() { return CommandConsole::realTime(); }

StopPath::StopPath(CommandContext& ctx, Source source, platform::Clock& clock)
    : ctx_(ctx), source_(std::move(source)), clock_(clock) {}

bool StopPath::run(const StopSteps& steps, const std::function<void()>& work) {
  bool endedProcess = false;  // written by the stop's thread, read after it is joined
  std::thread stopper([&] {
    source_.wait();
    {
      std::lock_guard lock(mu_);
      if (workDone_) return;  // released, or a stop that came too late to matter
      stopBegan_ = true;
    }
    endedProcess = carryOut(steps);
  });

  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  bool stopBegan = false;
  {
    std::lock_guard lock(mu_);
    workDone_ = true;
    stopBegan = stopBegan_;
  }
  workEnded_.notify_all();
  if (!stopBegan) source_.release(stopper);
  // A stop under way is waited for: in a process it ends there, and the work's own end
  // must not end the process first with another status.
  stopper.join();
  if (stopBegan && endedProcess) return false;
  if (error) std::rethrow_exception(error);
  return true;
}

void StopPath::waitAndStop(const StopSteps& steps) {
  source_.wait();
  {
    std::lock_guard lock(mu_);
    stopBegan_ = true;
  }
  carryOut(steps);
}

bool StopPath::carryOut(const StopSteps& steps) {
  steps.stopLoop();
  // The fans first, then the lines, which may wait on a reader that has stopped reading.
  std::optional<std::string> failure;
  try {
    steps.handBack();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  steps.closingLines(!failure);
  if (failure && steps.console) steps.console->printError("Error: " + handBackFailure(*failure));
  steps.waitInFlight();
  if (steps.workEndWait > std::chrono::milliseconds::zero()) {
    std::unique_lock lock(mu_);
    const platform::SteadyTime deadline = clock_.steadyNow() + steps.workEndWait;
    while (!workDone_ && clock_.steadyNow() < deadline)
      clock_.waitUntil(workEnded_, lock, deadline);
    if (workDone_) return false;
  }
  end(steps, failure ? 1 : 0);
  return true;
}

void StopPath::end(const StopSteps& steps, int status) {
  // What the console holds is written within its closing wait; `endProcess` never touches a
  // stream that did not take its lines.
  if (steps.console) steps.console->finish(steps.console->closingDeadline());
  ctx_.endProcess(status);
}

}  // namespace orvane::cli
