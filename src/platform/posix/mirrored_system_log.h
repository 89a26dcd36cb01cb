#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/posix/line_write_now.h"
#include "platform/posix/log_text.h"

namespace orvane::platform {

// A back end's system log with a copy of every line on standard error, so a daemon started
// by hand shows what it logs. The copy never waits: a line standard error cannot take at
// once (a full pipe nobody reads) is dropped there; the system log stays the record.
// Control characters are written escaped: texts from outside (a daemon request) cannot
// forge further lines. Thread-safe: lines never interleave.
class MirroredSystemLog final : public SystemLog {
 public:
  using LineWriter = std::function<void(const std::string&)>;

  explicit MirroredSystemLog(
      LineWriter systemWrite,
      LineWriter copy = [](const std::string& line) { writeLineToStandardErrorNow(line); })
      : systemWrite_(std::move(systemWrite)), copy_(std::move(copy)) {}

  void write(const std::string& line) override {
    const std::string record = escapeControlCharacters(line);
    std::lock_guard lock(mu_);
    systemWrite_(record);
    copy_(record);
  }

 private:
  const LineWriter systemWrite_;
  const LineWriter copy_;
  std::mutex mu_;
};

}  // namespace orvane::platform
