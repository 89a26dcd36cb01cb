#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace orvane::cli {

struct CommandContext;

// Writes lines to one stream from a thread of its own, so that whoever prints never waits
// on the stream: a reader that is slow, has stopped reading (a full pipe) or is paused (a
// terminal after Ctrl-S) holds up only this writer. Lines wait in a bounded queue; a line
// that finds the queue full is dropped and counted, and so is every line once a write has
// failed (a full disk), but for a stream whose reader has gone. Each line is flushed once
// written. Thread-safe.
class ConsoleWriter {
 public:
  // Enough for a burst of lines; full only when the stream has taken nothing for a while.
  static constexpr std::size_t queueLines = 256;

  // `clock` times `drain`. `onNoReader` runs on the writer's thread when a write finds that
  // `stream` has lost its reader (EPIPE); later writes to the failed stream do nothing.
  // `stream` must outlive the writer's thread: a thread still inside a write when the
  // writer is destroyed is left to finish it, or to the end of the process.
  ConsoleWriter(std::ostream& stream, platform::Clock& clock, std::function<void()> onNoReader = {},
                std::size_t capacity = queueLines);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `text` and a line end. Never waits; false when the queue is full and the text
  // was dropped.
  bool post(std::string text);
  // Queues `text` and a line end whatever the queue holds: for the few closing lines of a
  // command, which no progress line may push out.
  void postAlways(std::string text);
  // Waits until everything queued has been written, or until `deadline` of the clock;
  // whether everything was.
  bool drain(platform::SteadyTime deadline);
  // Lines dropped so far, and whether a write failed for another reason than a reader that
  // has gone (then the lines still queued go at once, each one dropped), read together.
  struct Drops {
    std::size_t lines = 0;
    bool failed = false;
  };
  Drops drops() const;
  // Lines dropped so far.
  std::size_t dropped() const { return drops().lines; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The console of a command whose work never waits on it: standard output and standard
// error each through a writer of their own. Lines that standard output could not take (a
// full queue, a failed write) are said once, as a count on standard error, when the command
// finishes. A write that finds
// that standard output has lost its reader stops the command as after Ctrl-C.
class CommandConsole {
 public:
  // How long a command's end waits, in real time, for its last lines to be taken.
  static constexpr std::chrono::seconds closingWait{2};

  // `clock` times the closing wait (real time by default).
  explicit CommandConsole(CommandContext& ctx, platform::Clock& clock = realTime());

  // A line on standard output that may be dropped; ignored once `endOrdinaryLines` ran.
  void print(std::string text);
  // Stops `print` from queueing: a stop's closing lines are the last ones.
  void endOrdinaryLines();
  // A closing line on standard output, queued whatever the queue holds.
  void printClosing(std::string text);
  // A line on standard error, queued whatever the queue holds.
  void printError(std::string text);

  // The moment, `closingWait` from now, until which the command's end waits.
  platform::SteadyTime closingDeadline();
  // Says how many lines were dropped (once, and only when some were), then waits until
  // `deadline` at most for both streams to take what they hold; whether they did.
  bool finish(platform::SteadyTime deadline);
  // Waits until `deadline` at most for standard error alone to take what it holds; whether
  // it did.
  bool finishErrors(platform::SteadyTime deadline);

  // The real clock, whatever clock the platform runs on.
  static platform::Clock& realTime();

 private:
  // The count of dropped lines on standard error, once, when there are any.
  void sayDropped(std::size_t lines);

  platform::Clock& clock_;
  ConsoleWriter out_;
  ConsoleWriter err_;
  std::atomic<bool> ordinaryLines_{true};
  bool droppedSaid_ = false;
};

// Runs `work`, a command's body that prints through `console`, then writes out what the
// console holds within its closing wait. When that is done, an error of `work` goes on to
// the exit path as usual. When a stream has not taken its lines by then, the process ends
// through `ctx.endProcess` with the status the command would have had, leaving the stuck
// stream as it stands; the error's text is said on standard error first, within a closing
// wait of its own.
void runWithConsole(CommandContext& ctx, CommandConsole& console,
                    const std::function<void()>& work);

}  // namespace orvane::cli
