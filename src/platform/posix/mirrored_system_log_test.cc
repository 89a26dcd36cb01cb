/*
 * Four threads write 200 lines each through one MirroredSystemLog, whose two writers fill a vector
 * and a stream with no locking of their own. Only write's mutex keeps each pair of calls together.
 * So reading the stream back must give exactly the 800 vector lines in the same order, and nothing
 * after them.
 */
#include "platform/posix/mirrored_system_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

TEST(MirroredSystemLog, CopiesEveryLineWholeAndInTheSameOrder) {
  std::vector<std::string> systemLines;
  std::ostringstream copy;
  MirroredSystemLog log([&](const std::string& line) { systemLines.push_back(line); },
                        [&](const std::string& line) { copy << line << '\n'; });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&log, w] {
      for (int i = 0; i < 200; ++i)
        log.write("Orvane daemon: writer " + std::to_string(w) + " line " + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(systemLines.size(), 800u);
  std::istringstream copied(copy.str());
  std::string line;
  for (const auto& expected : systemLines) {
    ASSERT_TRUE(std::getline(copied, line));
    EXPECT_EQ(line, expected);
  }
  EXPECT_FALSE(std::getline(copied, line));
}

}  // namespace
}  // namespace orvane::platform
