// The module framework's real time-outs, once each: the 5 s wait for a posted request, the 5000 ms wait for
// queued sets and the 10000 ms join of a module thread (after which stop leaves the thread to end on its own).

#include <gtest/gtest.h>

#include "modules/common/module_test_support.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RecordingModuleSession;
using testing::TestModule;

class ModuleTimeoutsSlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate.close();
    module->step = [this](TestModule&) { gate.pass(); };
    module->start();
    ASSERT_TRUE(gate.waitArrived());
  }
  void TearDown() override {
    gate.open();
    module->stop();
  }
  template <typename F>
  std::pair<std::string, std::chrono::steady_clock::duration> timedError(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    try {
      f();
    } catch (const std::exception& e) {
      return {e.what(), std::chrono::steady_clock::now() - start};
    }
    return {"", std::chrono::steady_clock::now() - start};
  }

  ExceptionCarrier carrier{16};
  Gate gate;
  std::shared_ptr<TestModule> module = TestModule::makeShared(carrier, std::make_shared<RecordingModuleSession>());
};

TEST_F(ModuleTimeoutsSlowTest, APostedRequestWaitsFiveSeconds) {
  const auto [message, waited] = timedError([&] { module->finish(); module->execute(); });
  EXPECT_EQ(message, "Timeout during execute in m module.");
  EXPECT_GE(waited, 4900ms);
}

TEST_F(ModuleTimeoutsSlowTest, QueuedSetsAreWaitedForFiveThousandMilliseconds) {
  module->set("/rate", 2.0);
  const auto [message, waited] = timedError([&] { module->getDouble("/rate"); });
  EXPECT_EQ(message, "Timeout during set in m module.");
  EXPECT_GE(waited, 4900ms);
}

// A thread that does not end (here: not in a call of its session, which stop would interrupt) is waited for ten
// seconds, then left to end on its own; stop raises nothing for it.
TEST(ModuleJoinSlowTest, AStopWaitsTenSecondsForTheModuleThread) {
  ExceptionCarrier carrier(16);
  Gate gate;
  gate.close();
  auto module = TestModule::makeShared(carrier, std::make_shared<RecordingModuleSession>());
  module->step = [&](TestModule&) { gate.pass(std::chrono::seconds(30)); };
  module->start();
  ASSERT_TRUE(gate.waitArrived());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(module->stop());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9900ms);
  gate.open();
  module->stop();
}

}  // namespace
}  // namespace oxmira
