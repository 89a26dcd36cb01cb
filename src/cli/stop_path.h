#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace orvane::cli {

struct CommandContext;
class CommandConsole;

// What a command does when it is stopped, in this order, each part once, all on the thread
// that took the stop.
struct StopSteps {
  // Ends the command's loop: no tick, step or sample starts after it. Never waits.
  std::function<void()> stopLoop = [] {};
  // Hands the fans back (through the command's fan-write gate, so that it is the last fan
  // write of the process). Throws when a fan may still be under manual control; the error's
  // text is said on standard error with the way out, and the command exits with status 1.
  std::function<void()> handBack = [] {};
  // Queues the closing lines on standard output, knowing whether the fans are back.
  std::function<void(bool handedBack)> closingLines = [](bool) {};
  // Lets the tick in flight end; its fan writes no longer land.
  std::function<void()> waitInFlight = [] {};
  // How long, in real time, the stop then waits for the command's own work to end (the
  // recorder finishing its session): when it ends in time, the command ends its own way,
  // with its own closing lines and status. Zero: the stop ends the process without waiting.
  std::chrono::milliseconds workEndWait{0};
  // Whose lines the end waits for, within its closing wait; none for a command without one.
  CommandConsole* console = nullptr;
};

// The one stop path of the commands that run until stopped (`watch`, `calibrate`, `log`,
// `daemon`): it takes the first stop (a stop signal, or a request such as the loss of
// standard output's reader), carries out the command's StopSteps, then writes the closing
// lines within their bounded wait and ends the process through `ctx.endProcess`: status 0,
// or 1 when the fans could not be handed back. A stop is taken once: later stop signals
// stay blocked and change nothing.
class StopPath {
 public:
  // Where stops come from: the process's stop signals, or a test's own.
  struct Source {
    std::function<int()> wait;                         // blocks until a stop comes
    std::function<void(std::thread& waiter)> release;  // ends the `wait` of `waiter`
  };
  // The process's stop signals, blocked on the calling thread from here on.
  static Source stopSignals();

  // Call on the command's thread before any thread of the command starts, so that every
  // thread inherits the blocked signals and only the stop path takes one. `clock` times
  // `StopSteps::workEndWait`.
  explicit StopPath(CommandContext& ctx, Source source = stopSignals(),
                    platform::Clock& clock = realClock());
  StopPath(const StopPath&) = delete;
  StopPath& operator=(const StopPath&) = delete;

  // Runs `work`, the command's loop, on the calling thread while a thread of the path waits
  // for a stop and carries out `steps`; returns once both are done, the thread joined, so
  // that the steps may use whatever lives around the call. True when the command goes on its
  // own way: no stop came before the work ended, or the stop let the work end
  // (`workEndWait`); an error of `work` is then thrown on. False when the stop ended the
  // command (only seen where `ctx.endProcess` returns, as in tests): the work's result and
  // error are the stop's to report, a run cut short by the closed gate included.
  bool run(const StopSteps& steps, const std::function<void()>& work);

  // Waits on the calling thread for a stop and carries out `steps`, for a command whose loop
  // runs on threads of its own.
  void waitAndStop(const StopSteps& steps);
  // A path serves one command: call `run` or `waitAndStop` once.

 private:
  static platform::Clock& realClock();
  // The stop's work after it was taken; whether it ended the process.
  bool carryOut(const StopSteps& steps);
  void end(const StopSteps& steps, int status);

  CommandContext& ctx_;
  const Source source_;
  platform::Clock& clock_;

  std::mutex mu_;
  std::condition_variable workEnded_;
  bool stopBegan_ = false;  // under mu_
  bool workDone_ = false;   // under mu_
};

}  // namespace orvane::cli
