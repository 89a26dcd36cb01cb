// The console writers: lines queued apart from the caller, dropped and counted when the
// stream takes nothing, and a closing wait that ends at its deadline however stuck the
// stream is.
#include "cli/console_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "failing_stream.h"
#include "step_clock.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

// A stream whose every write waits until the test opens it, as a full pipe does; what it
// took is kept.
class HeldBuffer final : public std::streambuf {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Whether a write is waiting inside the stream.
  bool entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.wait(lock, [&] { return open_; });
    text_.append(s, std::size_t(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
  std::string text_;
};

using testing::FailingBuffer;

TEST(ConsoleWriter, AFailedWriteDropsItsLineAndEveryLaterOneButALostReaderDropsNone) {
  struct Case {
    const char* name;
    int error;
    std::size_t room;
    std::size_t dropped;
    int noReader;
    const char* written;
  } cases[] = {
      {"a full disk from the start", ENOSPC, 0, 4, 0, ""},
      {"a full disk after the first line", ENOSPC, 4, 3, 0, "one\n"},
      {"a disk that fills inside a line", EFBIG, 6, 3, 0, "one\ntw"},
      {"a reader gone after the first line", EPIPE, 4, 0, 1, "one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingBuffer buffer(c.error, c.room);
    std::ostream stream(&buffer);
    platform::SimulatedClock clock;
    int noReader = 0;
    ConsoleWriter writer(stream, clock, [&] { ++noReader; });
    for (const char* line : {"one", "two", "three"}) EXPECT_TRUE(writer.post(line));
    writer.postAlways("closing");
    EXPECT_TRUE(testing::eventually([&] { return writer.drain(clock.steadyNow()); }));
    EXPECT_EQ(writer.dropped(), c.dropped);
    EXPECT_EQ(writer.drops().failed, c.dropped > 0);
    EXPECT_EQ(noReader, c.noReader);
    EXPECT_EQ(buffer.text(), c.written);
  }
}

TEST(ConsoleWriter, AStuckStreamDropsAndCountsWhatTheQueueCannotHoldButKeepsClosingLines) {
  HeldBuffer held;
  std::ostream stream(&held);
  platform::SimulatedClock clock;
  {
    ConsoleWriter writer(stream, clock, {}, /*capacity=*/2);
    EXPECT_TRUE(writer.post("one"));
    ASSERT_TRUE(testing::eventually([&] { return held.entered(); })) << "the writer is stuck";
    EXPECT_TRUE(writer.post("two"));
    EXPECT_TRUE(writer.post("three"));
    EXPECT_FALSE(writer.post("four")) << "the queue is full";
    EXPECT_FALSE(writer.post("five"));
    writer.postAlways("closing");
    EXPECT_EQ(writer.dropped(), 2u);

    // The wait ends at its deadline, the stream still stuck.
    EXPECT_FALSE(writer.drain(clock.steadyNow() + std::chrono::seconds(2)));

    held.open();
    // A deadline of now never moves the simulated clock: this only looks.
    EXPECT_TRUE(testing::eventually([&] { return writer.drain(clock.steadyNow()); }));
    EXPECT_EQ(held.text(), "one\ntwo\nthree\nclosing\n");
    EXPECT_EQ(writer.dropped(), 2u);
  }
}

TEST(CommandConsole, SaysTheDroppedLinesOnceAndEndsAStuckCommandWithItsStatus) {
  testing::FakePlatform fake;
  platform::SimulatedClock clock;
  struct Case {
    const char* name;
    bool error;
    int status;
  } cases[] = {{"work that ends normally", false, 0}, {"work that fails", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBuffer held, heldErr;
    heldErr.open();
    std::ostream out(&held), err(&heldErr);
    std::optional<int> ended;
    CommandContext ctx{fake.platform, EventLog(fake.platform), out, err,
                       [&](int status) { ended = status; }};
    {
      CommandConsole console(ctx, clock);
      const std::size_t lines = ConsoleWriter::queueLines + 10;
      auto work = [&] {
        console.print("first");
        ASSERT_TRUE(testing::eventually([&] { return held.entered(); }));
        for (std::size_t i = 1; i < lines; ++i) console.print("line " + std::to_string(i));
        console.printClosing("closing");
        if (c.error) throw std::runtime_error("the run failed");
      };
      try {
        runWithConsole(ctx, console, work);
        EXPECT_FALSE(c.error);
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(c.error) << "handed on once the process was to end (the hook returned)";
      }
      // The process would have ended here, the stuck stream left alone.
      EXPECT_EQ(ended, c.status);
      const std::string dropped = std::to_string(lines - 1 - ConsoleWriter::queueLines) +
                                  " lines of output dropped: standard output was not taking them\n";
      const std::string said = dropped + (c.error ? "Error: the run failed\n" : "");
      EXPECT_TRUE(testing::eventually([&] { return heldErr.text() == said; })) << heldErr.text();

      held.open();
      EXPECT_TRUE(testing::eventually([&] { return console.finish(clock.steadyNow()); }));
      EXPECT_EQ(heldErr.text(), said) << "said once";
      EXPECT_TRUE(held.text().starts_with("first\nline 1\n")) << held.text();
      EXPECT_TRUE(held.text().ends_with("\nline 256\nclosing\n")) << held.text();
    }
  }
}

// Lines that a failed standard output lost are said with the others, closing lines included,
// whether it failed long before the end or only with the command's last line.
TEST(CommandConsole, SaysOnceTheLinesAFailedOutputLost) {
  testing::FakePlatform fake;
  struct Case {
    const char* name;
    std::size_t room;
    const char* said;
  } cases[] = {
      {"failed from the start", 0,
       "4 lines of output dropped: standard output was not taking them\n"},
      {"failed with the closing line", 14,
       "1 line of output dropped: standard output was not taking them\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingBuffer full(ENOSPC, c.room);
    std::ostream out(&full);
    std::ostringstream err;
    std::optional<int> ended;
    CommandContext ctx{fake.platform, EventLog(fake.platform), out, err,
                       [&](int status) { ended = status; }};
    {
      // Real time: a stream that fails takes its lines at once, and the end waits for them.
      CommandConsole console(ctx);
      // However far the writer has come when the end comes, the count is the same.
      runWithConsole(ctx, console, [&] {
        for (const char* line : {"one", "two", "three"}) console.print(line);
        console.printClosing("closing");
      });
    }
    EXPECT_EQ(ended, std::nullopt) << "the run keeps its status, its lines all written out";
    EXPECT_EQ(err.str(), c.said);
    EXPECT_EQ(full.text(), std::string("one\ntwo\nthree\n").substr(0, c.room));
  }
}

// The end of a failed run whose standard output takes nothing: once the closing wait has
// gone to standard output, the error still reaches standard error before the process ends.
TEST(CommandConsole, ARunsErrorIsSaidBeforeTheEndWhileStandardOutputIsStuck) {
  testing::FakePlatform fake;
  testing::StepClock clock;
  HeldBuffer held, heldErr;
  heldErr.open();
  std::ostream out(&held), err(&heldErr);
  std::mutex mu;
  std::optional<int> ended;  // under mu
  std::string saidAtEnd;     // under mu
  CommandContext ctx{fake.platform, EventLog(fake.platform), out, err, [&](int status) {
                       std::lock_guard lock(mu);
                       ended = status;
                       saidAtEnd = heldErr.text();
                     }};
  CommandConsole console(ctx, clock);
  std::thread command([&] {
    try {
      runWithConsole(ctx, console, [&] {
        console.print("first");
        ASSERT_TRUE(testing::eventually([&] { return held.entered(); })) << "stuck";
        throw std::runtime_error("the run failed");
      });
    } catch (const std::runtime_error&) {  // handed on once the process was to end
    }
  });
  clock.settle(1);  // the closing wait for standard output
  clock.advance(CommandConsole::closingWait);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return ended.has_value();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(saidAtEnd, "Error: the run failed\n");
  }
  held.open();
  command.join();
  // The writers idle before the console and the streams go: a writer destroyed inside a
  // write leaves its thread to finish it on a stream that must outlive it.
  EXPECT_TRUE(testing::eventually([&] { return console.finish(clock.steadyNow()); }));
}

}  // namespace
}  // namespace orvane::cli
