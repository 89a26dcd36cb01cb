#pragma once

#include <functional>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/log_text.h"
#include "platform/platform.h"

namespace orvane::platform {

// A back end's system log with a copy of every line on a stream (standard error), so a
// daemon started by hand shows what it logs. Control characters are written escaped: texts
// from outside (a daemon request) cannot forge further lines. Thread-safe: lines never
// interleave.
class MirroredSystemLog final : public SystemLog {
 public:
  explicit MirroredSystemLog(std::function<void(const std::string&)> systemWrite,
                             std::ostream& copy = std::cerr)
      : systemWrite_(std::move(systemWrite)), copy_(copy) {}

  void write(const std::string& line) override {
    const std::string record = escapeControlCharacters(line);
    std::lock_guard lock(mu_);
    systemWrite_(record);
    copy_ << record << '\n';
  }

 private:
  const std::function<void(const std::string&)> systemWrite_;
  std::ostream& copy_;
  std::mutex mu_;
};

}  // namespace orvane::platform
