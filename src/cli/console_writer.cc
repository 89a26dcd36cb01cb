#include "cli/console_writer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <ostream>
#include <utility>

#include "cli/commands.h"
#include "cli/run_main.h"
#include "platform/posix/stop_signals.h"

namespace orvane::cli {

// Shared by the writer and its thread, which may outlive it inside a stuck write.
struct ConsoleWriter::State {
  State(std::ostream& s, platform::Clock& c, std::function<void()> n, std::size_t cap)
      : stream(s), clock(c), onNoReader(std::move(n)), capacity(cap) {}

  std::ostream& stream;
  platform::Clock& clock;
  const std::function<void()> onNoReader;
  const std::size_t capacity;

  std::mutex mu;
  std::condition_variable queued;   // a line to write, or the end
  std::condition_variable written;  // the queue has moved on
  std::deque<std::string> lines;    // under mu
  bool writing = false;             // a line is being written; under mu
  bool ending = false;              // under mu
  std::size_t dropped = 0;          // under mu
  bool failed = false;              // under mu
  bool noReader = false;            // the writer's thread alone

  // Writes `text` and its line end; whether the stream lost it to a failure other than a
  // reader that has gone (a full disk). A stream that failed takes nothing more.
  bool lost(const std::string& text) {
    const bool wasGood = stream.good();
    stream << text << '\n';
    stream.flush();
    if (!stream.fail()) return false;
    if (wasGood) {
      noReader = platform::lastWriteFoundNoReader();
      if (noReader && onNoReader) onNoReader();
    }
    return !noReader;
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      queued.wait(lock, [&] { return ending || !lines.empty(); });
      if (ending) return;
      const std::string text = std::move(lines.front());
      lines.pop_front();
      writing = true;
      lock.unlock();
      const bool wasLost = lost(text);
      lock.lock();
      if (wasLost) {
        ++dropped;
        failed = true;
      }
      writing = false;
      written.notify_all();
    }
  }
};

ConsoleWriter::ConsoleWriter(std::ostream& stream, platform::Clock& clock,
                             std::function<void()> onNoReader, std::size_t capacity)
    : state_(std::make_shared<State>(stream, clock, std::move(onNoReader), capacity)) {
  // The writer's thread never takes a stop signal: that is the stop waiter's to take, or,
  // before there is one, the main thread's to act on.
  platform::HeldStopSignals hold;
  thread_ = std::thread([state = state_] { state->run(); });
}

ConsoleWriter::~ConsoleWriter() {
  bool stuck = false;
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
    stuck = state_->writing;
  }
  state_->queued.notify_all();
  if (stuck)
    thread_.detach();
  else
    thread_.join();
}

bool ConsoleWriter::post(std::string text) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->lines.size() >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    state_->lines.push_back(std::move(text));
  }
  state_->queued.notify_one();
  return true;
}

void ConsoleWriter::postAlways(std::string text) {
  {
    std::lock_guard lock(state_->mu);
    state_->lines.push_back(std::move(text));
  }
  state_->queued.notify_one();
}

bool ConsoleWriter::drain(platform::SteadyTime deadline) {
  std::unique_lock lock(state_->mu);
  while (state_->writing || !state_->lines.empty()) {
    if (state_->clock.steadyNow() >= deadline) return false;
    state_->clock.waitUntil(state_->written, lock, deadline);
  }
  return true;
}

ConsoleWriter::Drops ConsoleWriter::drops() const {
  std::lock_guard lock(state_->mu);
  return {state_->dropped, state_->failed};
}

CommandConsole::CommandConsole(CommandContext& ctx, platform::Clock& clock)
    : clock_(clock),
      out_(ctx.out, clock, [] { platform::StopSignals::request(); }),
      err_(ctx.err, clock) {}

void CommandConsole::print(std::string text) {
  if (ordinaryLines_) out_.post(std::move(text));
}

void CommandConsole::endOrdinaryLines() { ordinaryLines_ = false; }

void CommandConsole::printClosing(std::string text) { out_.postAlways(std::move(text)); }

void CommandConsole::printError(std::string text) { err_.postAlways(std::move(text)); }

platform::SteadyTime CommandConsole::closingDeadline() { return clock_.steadyNow() + closingWait; }

bool CommandConsole::finish(platform::SteadyTime deadline) {
  // Lines a stuck output's queue could not hold are said at once, beside an output that may
  // never take another line. An output that failed takes what is left at once, each line
  // dropped: those are counted first, and so is an output that fails with its last lines.
  if (const ConsoleWriter::Drops drops = out_.drops(); !drops.failed) sayDropped(drops.lines);
  const bool outDone = out_.drain(deadline);
  sayDropped(out_.dropped());
  return err_.drain(deadline) && outDone;
}

void CommandConsole::sayDropped(std::size_t lines) {
  if (lines == 0 || droppedSaid_) return;
  droppedSaid_ = true;
  err_.postAlways(std::to_string(lines) + (lines == 1 ? " line" : " lines") +
                  " of output dropped: standard output was not taking them");
}

bool CommandConsole::finishErrors(platform::SteadyTime deadline) { return err_.drain(deadline); }

platform::Clock& CommandConsole::realTime() {
  static platform::RealClock* clock = new platform::RealClock();  // used by detached threads
  return *clock;
}

void runWithConsole(CommandContext& ctx, CommandConsole& console,
                    const std::function<void()>& work) {
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  const platform::SteadyTime deadline = console.closingDeadline();
  if (!console.finish(deadline)) {
    const ExitOutcome outcome = error ? exitOutcome(error) : ExitOutcome{};
    if (!outcome.text.empty()) {
      // Standard output has used up the closing wait: the error waits on it no longer, and
      // has a wait of its own on standard error, or the end would cut it off.
      console.printError(outcome.text);
      console.finishErrors(console.closingDeadline());
    }
    ctx.endProcess(outcome.status);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace orvane::cli
