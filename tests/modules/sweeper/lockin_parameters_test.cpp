// The shared values of the lock-in sweeper: change detection, evaluation order and the end of subscriptions.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sweeper/sweeper_parameters.h"

namespace oxmira::detail {
namespace {

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

TEST(LockinParameterHub, DoublesNotifyOnRealChangesOnlyAndNaNAlways) {
  SweeperParameters hub;
  std::vector<double> seen;
  auto s = hub.subscribeToSettlingTime([&](double v) { seen.push_back(v); });
  hub.setSettlingTime(0.5);
  hub.setSettlingTime(0.5);
  hub.setSettlingTime(kNotANumber);
  hub.setSettlingTime(kNotANumber);
  hub.setSettlingTime(0.25);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(std::isnan(seen[1]) && std::isnan(seen[2]));
  EXPECT_EQ(seen[3], 0.25);
}

TEST(LockinParameterHub, GridPointIndexFirstSetAndResetNotify) {
  SweeperParameters hub;
  EXPECT_EQ(hub.gridPointIndex(), 0u);
  std::vector<size_t> seen;
  auto s = hub.subscribeToGridPointIndex([&](size_t i) { seen.push_back(i); }, EvalGroup::Default);
  hub.setGridPointIndex(0);  // never set before
  hub.setGridPointIndex(0);
  hub.resetGridPointIndex();
  hub.setGridPointIndex(0);
  hub.setGridPointIndex(3);
  EXPECT_EQ(seen, (std::vector<size_t>{0, 0, 3}));
}

TEST(LockinParameterHub, LaterGroupRunsAfterEarlierWhateverTheSubscriptionOrder) {
  SweeperParameters hub;
  std::string order;
  auto late = hub.subscribeToGridPointIndex([&](size_t) { order += "L"; }, EvalGroup::AfterOthers);
  auto first = hub.subscribeToGridPointIndex([&](size_t) { order += "1"; }, EvalGroup::Default);
  auto second = hub.subscribeToGridPointIndex([&](size_t) { order += "2"; }, EvalGroup::Default);
  hub.setGridPointIndex(1);
  EXPECT_EQ(order, "12L");
}

TEST(LockinParameterHub, DestroyedSubscriptionIsNotCalled) {
  SweeperParameters hub;
  int calls = 0;
  {
    auto s = hub.subscribeToMaxTimeConstant([&](double) { ++calls; });
    hub.setMaxTimeConstant(1.0);
  }
  hub.setMaxTimeConstant(2.0);
  EXPECT_EQ(calls, 1);
}

TEST(LockinParameterHub, MapsCompareKeysAndPropertiesWithinOneEpsilon) {
  SweeperParameters hub;
  int calls = 0;
  auto s = hub.subscribeToDemodulatorsProperties([&](const DemodulatorsProperties&) { ++calls; });
  DemodulatorProperties p;
  p.timeConstant = 0.01;
  p.bandwidth = 10.0;
  p.order = 4;
  p.sampleRate = 1000.0;
  p.oscillatorFrequency = 100.0;
  p.centerFrequency = 0.0;
  const DemodulatorKey a{DeviceSerial(1234), DemodulatorIndex(0)};
  const DemodulatorKey b{DeviceSerial(1234), DemodulatorIndex(1)};
  DemodulatorsProperties map{{a, p}};
  hub.setDemodulatorsProperties(map);
  hub.setDemodulatorsProperties(map);
  EXPECT_EQ(calls, 1);

  struct Case {
    const char* what;
    void (*change)(DemodulatorProperties&);
    bool notifies;
  };
  const Case cases[] = {
      {"within one epsilon",
       [](DemodulatorProperties& q) { q.timeConstant = std::nextafter(q.timeConstant, 1.0); }, false},
      {"time constant", [](DemodulatorProperties& q) { q.timeConstant *= 1.0 + 1e-12; }, true},
      {"order", [](DemodulatorProperties& q) { q.order = 3; }, true},
      {"sinc", [](DemodulatorProperties& q) { q.sinc = true; }, true},
      {"center frequency", [](DemodulatorProperties& q) { q.centerFrequency = 1e6; }, true},
      {"NaN rate", [](DemodulatorProperties& q) { q.sampleRate = kNotANumber; }, true},
  };
  for (const Case& c : cases) {
    hub.setDemodulatorsProperties(map);
    const int before = calls;
    DemodulatorsProperties changed = map;
    c.change(changed[a]);
    hub.setDemodulatorsProperties(changed);
    EXPECT_EQ(calls - before, c.notifies ? 1 : 0) << c.what;
    hub.setDemodulatorsProperties(map);
  }
  const int before = calls;
  DemodulatorsProperties more = map;
  more[b] = p;
  hub.setDemodulatorsProperties(more);
  EXPECT_EQ(calls, before + 1);
}

TEST(LockinParameterHub, ThrowingSubscriberStopsNotificationButValueStays) {
  SweeperParameters hub;
  int later = 0;
  auto thrower = hub.subscribeToNumAveragingSamples([](size_t) { throw std::runtime_error("no"); });
  auto next = hub.subscribeToNumAveragingSamples([&](size_t) { ++later; });
  EXPECT_THROW(hub.setNumAveragingSamples(7), std::runtime_error);
  EXPECT_EQ(hub.numAveragingSamples(), 7u);
  EXPECT_EQ(later, 0);
  hub.setNumAveragingSamples(7);  // stored: no second notification
}

TEST(LockinParameterHub, DemodulatorKeysOrderBySerialNumberThenIndex) {
  const DemodulatorKey keys[] = {{DeviceSerial(99), DemodulatorIndex(3)},
                                 {DeviceSerial(1000), DemodulatorIndex(0)},
                                 {DeviceSerial(1000), DemodulatorIndex(2)}};
  EXPECT_TRUE(keys[0] < keys[1]);  // "dev99" sorts after "dev1000" as text, not as a number
  EXPECT_TRUE(keys[1] < keys[2]);
  EXPECT_FALSE(keys[2] < keys[1]);
}

}  // namespace
}  // namespace oxmira::detail
