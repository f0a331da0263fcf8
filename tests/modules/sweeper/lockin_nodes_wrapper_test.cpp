// The lock-in sweeper's parameters: grid building, grid node correction, devices, subscriptions and restarts.

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_param.h"
#include "modules/common/module_param_factory.h"
#include "modules/sweeper/lockin_test_support.h"
#include "modules/sweeper/sweeper_nodes_wrapper.h"
#include "support/exception_message.h"
#include "utils/path/node_path.h"

namespace oxmira::detail {
namespace {

class LockinNodesWrapper : public ::testing::Test {
 protected:
  LockinNodesWrapper()
      : wrapper(ModuleParamFactory(params, mutex), "sweep", *fake.session, [this] { ++restarts; }) {
    fake.addDevice("dev1234", "KVTEN");
    fake.addDevice("dev5", "DXREN");
    fake.addDevice("dev9", "RMDEN");
  }

  ModuleParam& param(const std::string& path) { return *params.at("/" + path); }
  void set(const std::string& path, double value) { param(path).set(value); }
  void set(const std::string& path, int64_t value) { param(path).set(value); }
  void set(const std::string& path, const std::string& value) {
    dynamic_cast<ModuleParamString&>(param(path)).set(value);
  }
  double remainingTime() { return dynamic_cast<ModuleParamDouble&>(param("remainingtime")).getDouble(); }

  testing::FakeLockinSession fake;
  ModuleParamMap params;
  std::mutex mutex;
  int restarts = 0;
  SweeperNodesWrapper wrapper;
};

TEST_F(LockinNodesWrapper, NewWrapperHasTheDefaultGridAndAskedForOneRestart) {
  const auto& c = wrapper.immutables();
  ASSERT_EQ(c.gridPoints.size(), 100u);
  EXPECT_EQ(c.gridPoints.front(), 1000.0);
  EXPECT_EQ(c.gridPoints.back(), 1000000.0);
  ASSERT_EQ(c.gridSequence.size(), 100u);
  EXPECT_EQ(c.gridSequence[0][0].first.toString(), "oscs/0/freq");
  EXPECT_TRUE(c.frequencyGrid);  // set on every device
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(std::isnan(remainingTime()));
  EXPECT_EQ(wrapper.numLoops(), 1u);
}

TEST_F(LockinNodesWrapper, NegativeStartMakesTheGridLinear) {
  set("xmapping", int64_t{1});
  set("start", -5.0);
  EXPECT_EQ(dynamic_cast<ModuleParamInt&>(param("xmapping")).getInt(), 0);
  const auto& points = wrapper.immutables().gridPoints;
  EXPECT_EQ(points.front(), -5.0);
  EXPECT_DOUBLE_EQ(points[1] - points[0], points[2] - points[1]);
}

TEST_F(LockinNodesWrapper, GridNodeCorrections) {
  struct Case {
    const char* text;
    const char* gridNode;
    const char* device;
    bool frequencyGrid;
  };
  const Case cases[] = {
      {"/oscs/1/freq", "oscs/1/freq", "", true},
      {"/dev1234/oscs/1/freq", "oscs/1/freq", "dev1234", true},
      {"/dev1234/multiband/sigins0/oscs1", "multiband/sigins/0/oscs/1", "dev1234", true},
      {"sigouts/0/amplitudes/1", "sigouts/0/amplitudes/1", "dev1234", false},
  };
  for (const Case& c : cases) {
    set("gridnode", std::string(c.text));
    EXPECT_EQ(wrapper.gridNode(), c.gridNode) << c.text;
    EXPECT_EQ(dynamic_cast<ModuleParamString&>(param("device")).getString(), c.device) << c.text;
    EXPECT_EQ(wrapper.immutables().frequencyGrid, c.frequencyGrid) << c.text;
    EXPECT_EQ(wrapper.immutables().gridSequence.size(), 100u);
  }
  EXPECT_EQ(wrapper.immutables().primaryDevice.number(), 1234u);
}

TEST_F(LockinNodesWrapper, WhichChangesRestartTheSweep) {
  struct Case {
    const char* path;
    int64_t value;
    bool restarts;
  };
  // The default mode is automatic: it uses the order but not the bandwidth.
  const Case cases[] = {{"loopcount", 3, true},      {"clearhistory", 1, true}, {"endless", 1, false},
                        {"historylength", 7, false}, {"order", 4, true},        {"bandwidthoverlap", 1, true},
                        {"awgcontrol", 1, false},    {"scan", 2, true}};
  for (const Case& c : cases) {
    const int before = restarts;
    set(c.path, c.value);
    EXPECT_EQ(restarts - before, c.restarts ? 1 : 0) << c.path;
  }
  const int before = restarts;
  set("bandwidth", 20.0);
  EXPECT_EQ(restarts, before);
  set("bandwidthcontrol", int64_t{1});
  set("bandwidth", 30.0);
  EXPECT_EQ(restarts, before + 2);
  EXPECT_TRUE(wrapper.endless());
  EXPECT_EQ(wrapper.historyLength(), 7u);
  EXPECT_EQ(wrapper.immutables().gridPoints.size(), 199u);  // bidirectional
}

TEST_F(LockinNodesWrapper, ClearHistoryRequestIsTakenOnce) {
  EXPECT_FALSE(wrapper.clearHistory());
  set("clearhistory", int64_t{1});
  const int before = restarts;
  EXPECT_TRUE(wrapper.clearHistory());
  EXPECT_EQ(dynamic_cast<ModuleParamInt&>(param("clearhistory")).getInt(), 0);
  EXPECT_EQ(restarts, before + 1);
  EXPECT_FALSE(wrapper.clearHistory());
}

TEST_F(LockinNodesWrapper, DevicesOfOtherModelsAreRefused) {
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] { set("device", std::string("dev9")); }),
            "The sweep does not support the device type: RMDEN.");
  EXPECT_TRUE(wrapper.immutables().devices.empty());
  set("device", std::string("dev1234,dev5"));
  EXPECT_EQ(wrapper.immutables().devices.size(), 2u);
  EXPECT_EQ(wrapper.immutables().primaryDevice.number(), 1234u);
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] { set("sincfilter", int64_t{1}); }),
            "Sinc filter is not implemented for KVT and BLQ.");
  EXPECT_FALSE(wrapper.immutables().sincFilter);
}

TEST_F(LockinNodesWrapper, SubscribedPathsBringAndTakeTheirDevices) {
  set("device", std::string("dev1234"));
  logging::testing::LogCapture log({}, logging::Severity::debug);
  wrapper.addSubscribedPath(NodePath("/dev5/demods/2/sample"));
  wrapper.addSubscribedPath(NodePath("/dev1234/demods/0/sample"));
  EXPECT_EQ(wrapper.immutables().devices.size(), 2u);
  wrapper.removeSubscribedPath(NodePath("/dev1234/demods/0/sample"));
  EXPECT_EQ(wrapper.immutables().devices.count(DeviceSerial(1234)), 1u);  // the named device stays
  EXPECT_EQ(log.text().find("device 'DEV1234'"), std::string::npos);
  wrapper.removeSubscribedPath(NodePath("/dev5/demods/2/sample"));
  EXPECT_EQ(wrapper.immutables().devices.count(DeviceSerial(5)), 0u);
  EXPECT_NE(
      log.text().find("Unsubscribed from node '/dev5/demods/2/sample'. No subscriptions to device 'DEV5' "
                      "remaining. Will remove device from list."),
      std::string::npos);
  EXPECT_EQ(testing::messageOf<VXAPIException>(
                [&] { wrapper.addSubscribedPath(NodePath("/dev9/demods/0/sample")); }),
            "The sweep does not support the device type: RMDEN.");
  EXPECT_EQ(wrapper.immutables().subscribedPaths.count(NodePath("/dev9/demods/0/sample")), 1u);
}

}  // namespace
}  // namespace oxmira::detail
