// The macOS back end's own calls, run on a Mac only. None of them touches the SMC's fans:
// the IOKit check matches a class that does not exist.
#include "platform/macos/macos_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

TEST(MacBackend, ListsThisProcessFromTheKernelTable) {
  SysctlProcessTable table;
  auto entries = table.list();
  ASSERT_TRUE(entries);
  bool found = false;
  for (const auto& e : *entries) {
    if (e.pid != ::getpid()) continue;
    found = true;
    EXPECT_EQ(e.name, "orvane_tests");
  }
  EXPECT_TRUE(found);
}

TEST(MacBackend, ReadsTheMachineModelAndTheVersionText) {
  EXPECT_FALSE(sysctlMachineModel().empty());
  EXPECT_FALSE(processInfoOSVersion().empty());
}

TEST(MacBackend, FindsNoServiceForAnUnknownClass) {
  EXPECT_EQ(makeIOKitSMCCalls()->firstMatchingService("OrvaneNoSuchService"), 0u);
}

}  // namespace
}  // namespace orvane::platform
