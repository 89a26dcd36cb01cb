// The gate that every fan write of a command passes, and that its stop closes with the
// hand-back.
#include "core/fan_write_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using Effect = FanWriteGate::Effect;

// What the close's hand-back is told about the fans after a run of passes: whether a take
// landed since the last complete hand-back.
TEST(FanWriteGate, TheCloseLearnsWhetherTheFansAreTaken) {
  const struct {
    const char* name;
    std::vector<std::pair<Effect, bool>> passes;  // effect, whether its writes all landed
    bool taken;
  } cases[] = {
      {"nothing passed", {}, false},
      {"a take landed", {{Effect::takes, true}}, true},
      {"a take refused", {{Effect::takes, false}}, false},
      {"taken, then handed back", {{Effect::takes, true}, {Effect::handsBack, true}}, false},
      {"taken, then a hand-back that failed",
       {{Effect::takes, true}, {Effect::handsBack, false}},
       true},
      {"handed back, then taken again",
       {{Effect::takes, true}, {Effect::handsBack, true}, {Effect::takes, true}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FanWriteGate gate;
    for (const auto& [effect, landed] : c.passes)
      EXPECT_TRUE(gate.pass(effect, [landed = landed] { return landed; }));
    std::vector<bool> told;
    gate.close([&](bool fansTaken) {
      told.push_back(fansTaken);
      return true;
    });
    EXPECT_EQ(told, std::vector<bool>{c.taken});
  }
}

// Once closed, nothing passes and nothing is recorded: the hand-back was the last word.
// A close whose hand-back failed leaves the fans taken for the next close to try again.
TEST(FanWriteGate, AfterTheCloseNothingPassesOrIsRecorded) {
  FanWriteGate gate;
  ASSERT_TRUE(gate.pass(Effect::takes, [] { return true; }));
  bool recorded = false;
  ASSERT_TRUE(gate.whileOpen([&] { recorded = true; }));
  ASSERT_TRUE(recorded);

  std::vector<bool> told;
  const auto handBack = [&](bool result) {
    return [&told, result](bool fansTaken) {
      told.push_back(fansTaken);
      return result;
    };
  };
  gate.close(handBack(false));
  bool ran = false;
  EXPECT_FALSE(gate.pass(Effect::takes, [&] { return ran = true; }));
  EXPECT_FALSE(gate.pass(Effect::handsBack, [&] { return ran = true; }));
  EXPECT_FALSE(gate.whileOpen([&] { ran = true; }));
  EXPECT_FALSE(ran);
  gate.close(handBack(true));
  gate.close(handBack(true));
  EXPECT_EQ(told, (std::vector<bool>{true, true, false}));
}

// A write in progress on another thread holds the close back until it has ended; the close
// then comes after it, never between its start and its end.
TEST(FanWriteGate, ACloseWaitsForTheWriteInProgress) {
  FanWriteGate gate;
  std::vector<std::string> order;  // written only inside the gate
  std::promise<void> writing, release;
  std::thread writer([&] {
    gate.pass(Effect::takes, [&] {
      order.push_back("write begins");
      writing.set_value();
      release.get_future().wait();
      order.push_back("write ends");
      return true;
    });
  });
  writing.get_future().wait();
  std::promise<void> closing;
  std::thread closer([&] {
    closing.set_value();
    gate.close([&](bool fansTaken) {
      order.push_back(fansTaken ? "hand-back of taken fans" : "hand-back");
      return true;
    });
  });
  closing.get_future().wait();
  release.set_value();  // whenever the closer reached the gate, it must wait for this
  writer.join();
  closer.join();
  EXPECT_EQ(order,
            (std::vector<std::string>{"write begins", "write ends", "hand-back of taken fans"}));
}

}  // namespace
}  // namespace orvane
