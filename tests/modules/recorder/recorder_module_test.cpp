// The recorder module's parameters and trigger setting: buffer sizing against delay and duration, the
// clamping of its integer parameters, the trigger source path rules, progress, and the refusal to run
// without a device. The device cases run against the loopback peer.

#include "modules/recorder/recorder_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/software_triggers.h"
#include "modules/common/module_test_support.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using logging::testing::LogCapture;
using testing::RecordingModuleSession;

class RecorderModuleTest : public ::testing::Test {
 protected:
  void make(std::shared_ptr<ModuleSession> session, double requestedBufferSize = 0) {
    module = SharedOnly<RecorderModule>::makeShared(carrier, std::move(session), requestedBufferSize,
                                                    toPollFlags(1), "", "");
    module->start();
  }
  void SetUp() override { make(std::make_shared<RecordingModuleSession>()); }
  void TearDown() override {
    if (module) {
      module->stop();
    }
  }
  // A set as callers make it; its error (raised on the module thread) comes back with the next get.
  // The refusal the set raises itself ("<no exception>" for none); the next get raises nothing.
  std::string setAndCollect(const std::function<void()>& set) {
    const std::string refusal = testing::messageOf<Exception>(set);
    EXPECT_EQ(testing::messageOf<Exception>([&] { (void)module->getInt("trigger/0/type"); }), "<no exception>");
    return refusal;
  }

  ExceptionCarrier carrier{64};
  std::shared_ptr<RecorderModule> module;
};

TEST_F(RecorderModuleTest, StartsWithTheFactorysBufferAndFlags) {
  EXPECT_EQ(module->getDouble("trigger/buffersize"), 1.0);
  EXPECT_EQ(module->getInt("trigger/flags"), 1);
  EXPECT_EQ(module->getInt("trigger/historylength"), 100000);
  EXPECT_EQ(module->getDouble("trigger/0/delay"), -0.001);
  EXPECT_EQ(module->getDouble("trigger/0/duration"), 0.01);
  EXPECT_EQ(module->getInt("trigger/0/type"), 1);
  EXPECT_EQ(module->getInt("trigger/0/source"), 2);
  EXPECT_EQ(module->getInt("trigger/0/hwtrigsource"), 4);
  EXPECT_EQ(module->getInt("trigger/0/grid/cols"), 512);
  EXPECT_EQ(module->getDouble("trigger/0/pulse/max"), 0.001);
  // A larger requested recording time is the window.
  module->stop();
  make(std::make_shared<RecordingModuleSession>(), 3.5);
  EXPECT_EQ(module->getDouble("trigger/buffersize"), 3.5);
}

// One set of a table row: a parameter and its value.
using Value = std::variant<int64_t, double>;
struct Set {
  const char* path;
  Value value;
};

TEST_F(RecorderModuleTest, BufferSizeKeepsDelayAndDurationInsideTheWindow) {
  struct Case {
    const char* name;
    std::vector<Set> sets;
    double bufferSize;
    double delay;
    double duration;
    const char* logged;  // a text the sets log; none when empty
  };
  const char* grown =
      "Updated the SW trigger buffer size automatically to 2.2s in order to match the requested "
      "recording time.";
  const std::vector<Case> cases = {
      {"a window below the margin is raised to it and leaves no room",
       {{"buffersize", 0.05}},
       0.1,
       0.0,
       0.0,
       ""},
      {"a long duration grows the window", {{"0/duration", 2.0}}, 2.2, -0.001, 2.0, grown},
      {"a short one shrinks it back to 1 s",
       {{"0/duration", 2.0}, {"0/duration", 0.01}},
       1.0,
       -0.001,
       0.01,
       ""},
      {"a small window set by hand limits the duration",
       {{"buffersize", 0.5}, {"0/duration", 0.45}},
       0.5,
       -0.001,
       0.4,
       ""},
      {"a duration of 0 becomes 1 us",
       {{"0/duration", 0.0}},
       1.0,
       -0.001,
       1e-6,
       "Duration must not be smaller or equal zero. Will change it to 1 us."},
      {"a delay longer than the window is cut to it",
       {{"0/delay", -5.0}, {"buffersize", 1.0 + 1e-3}},
       1.001,
       -0.901,
       0.01,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module->stop();
    make(std::make_shared<RecordingModuleSession>());
    LogCapture log;
    for (const auto& set : c.sets) {
      const std::string path = std::string("trigger/") + set.path;
      std::visit([&](auto value) { module->set(path, value); }, set.value);
    }
    EXPECT_NEAR(module->getDouble("trigger/buffersize"), c.bufferSize, 1e-12);
    EXPECT_NEAR(module->getDouble("trigger/0/delay"), c.delay, 1e-12);
    EXPECT_NEAR(module->getDouble("trigger/0/duration"), c.duration, 1e-12);
    EXPECT_EQ(module->triggerSetting().duration, module->getDouble("trigger/0/duration"));
    EXPECT_EQ(module->triggerSetting().delay, module->getDouble("trigger/0/delay"));
    if (*c.logged != '\0') {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text().find("Duration must not"), std::string::npos) << log.text();
    }
  }
}

TEST_F(RecorderModuleTest, IntegerParametersAreClampedToTheirFields) {
  struct Case {
    const char* path;
    int64_t value;
    int64_t readBack;
  };
  const std::vector<Case> cases = {
      {"trigger/0/grid/cols", -5, 1},
      {"trigger/0/grid/rows", 0, 1},
      {"trigger/0/grid/repetitions", -1, 1},
      {"trigger/0/bitmask", -1, 0},
      {"trigger/0/bitmask", 5000000000, 4294967295},
      {"trigger/0/holdoff/count", -3, 0},
      {"trigger/flags", -1, 0},
      {"trigger/0/grid/cols", 5000000000, 5000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.value));
    module->set(c.path, c.value);
    EXPECT_EQ(module->getInt(c.path), c.readBack);
  }
  // The grid fields hold what fits them.
  EXPECT_EQ(module->triggerSetting().gridCols, INT32_MAX);
  EXPECT_EQ(module->triggerSetting().bitMask, 4294967295U);
  EXPECT_EQ(module->triggerSetting().gridRows, 1);
}

TEST_F(RecorderModuleTest, TriggerNodeRulesAndRefusals) {
  EXPECT_EQ(
      setAndCollect([&] { module->set("trigger/0/triggernode", std::string("dev1/demods/0/sample.r")); }),
      "The parameter 'trigger/0/triggernode' must be an absolute path.");
  module->set("trigger/0/triggernode", std::string("/DEV1/demods/0/sample.r"));
  (void)module->getInt("trigger/0/type");
  EXPECT_EQ(module->triggerSetting().sourceNode, "/dev1/demods/0/sample");
  EXPECT_EQ(module->triggerSetting().source, 2U);
  module->set("trigger/0/triggernode", std::string("/dev1/demods/0/sample.TrigIn1"));
  (void)module->getInt("trigger/0/type");
  EXPECT_EQ(module->triggerSetting().source, 254U);
  EXPECT_EQ(module->triggerSetting().hwTrigSource, 4U);

  // The deprecated form: a path relative to the device needs the device.
  module->set("trigger/0/triggernode", std::string());
  EXPECT_EQ(
      setAndCollect([&] { module->set("trigger/0/path", std::string("demods/0/sample")); }),
      "Device has not been set. The parameter 'trigger/device' must be set to a device ID in order for the "
      "recorder module to work.");
  module->set("trigger/0/path", std::string("/DEV3/demods/1/sample"));
  module->set("trigger/0/source", int64_t{0});
  (void)module->getInt("trigger/0/type");
  EXPECT_EQ(module->triggerSetting().sourceNode, "/dev3/demods/1/sample");
  EXPECT_EQ(module->triggerSetting().source, 0U);

  // A bandwidth that is no number is refused; the one in force stays.
  module->set("trigger/0/bandwidth", 50.0);
  EXPECT_EQ(setAndCollect([&] { module->set("trigger/0/bandwidth", std::nan("")); }),
            "The parameter 'trigger/0/bandwidth' must be a number.");
  EXPECT_EQ(module->getDouble("trigger/0/bandwidth"), 50.0);
  EXPECT_EQ(module->triggerSetting().bandwidth, 50.0);

  // A forced trigger reads back 0.
  module->set("trigger/forcetrigger", int64_t{1});
  EXPECT_EQ(module->getInt("trigger/forcetrigger"), 0);
  // The hysteresis goes to the edges selected.
  module->set("trigger/0/edge", int64_t{3});
  module->set("trigger/0/hysteresis", 0.25);
  (void)module->getInt("trigger/0/type");
  EXPECT_EQ(module->triggerSetting().risingHysteresis, -0.25);
  EXPECT_EQ(module->triggerSetting().fallingHysteresis, 0.25);
}

TEST_F(RecorderModuleTest, ExecuteWithoutADeviceIsRefused) {
  EXPECT_EQ(
      testing::messageOf<Exception>([&] { module->execute(); }),
      "Device has not been set. The parameter 'trigger/device' must be set to a device ID in order for the "
      "recorder module to work.");
  EXPECT_TRUE(module->finished());
}

TEST_F(RecorderModuleTest, ProgressCountsRowsAndGrids) {
  module->set("trigger/0/count", int64_t{4});
  module->set("trigger/0/grid/rows", int64_t{8});
  (void)module->getInt("trigger/0/type");
  EXPECT_EQ(module->progress(), 0.0);
  module->set("trigger/endless", int64_t{1});
  (void)module->getInt("trigger/0/type");
  EXPECT_EQ(module->progress(), 0.0);
  // Count 0 divides into no number: done.
  module->set("trigger/endless", int64_t{0});
  module->set("trigger/0/count", int64_t{0});
  (void)module->getInt("trigger/0/type");
  EXPECT_EQ(module->progress(), 1.0);
}

// Which trigger runs over which data for which trigger type; the kinds without such a trigger get the plain
// one, and data the recorder cannot search is refused.
TEST(RecorderTriggers, ClassByDataAndType) {
  TriggerSetting setting(0);
  const auto is = [&](VXValueType_enum valueType, uint64_t type, const std::type_info& expected) {
    setting.type = type;
    const auto trigger = detail::recorderTriggerFor(valueType, 1e-6, setting);
    return typeid(*trigger) == expected;
  };
  EXPECT_TRUE(is(VX_VALUE_TYPE_DOUBLE_DATA_TS, 1, typeid(vxAnalogTrigger<double>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_INTEGER_DATA, 5, typeid(vxChangeTrigger<long long>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_DEMOD_SAMPLE, 7, typeid(vxTrackingPulseTrigger<CoreDemodSample>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_DEMOD_SAMPLE, 5, typeid(vxTrigger)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_IMPEDANCE_SAMPLE, 2, typeid(vxDigitalTrigger<CoreImpedanceSample>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_SCOPE_WAVE_EX, 1, typeid(vxAnalogTrigger<CoreScopeWave>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_AUXIN_SAMPLE, 3, typeid(vxPulseTrigger<CoreAuxInSample>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_DIO_SAMPLE, 2, typeid(vxDigitalTrigger<CoreDioSample>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_PWA_WAVE, 1, typeid(vxAnalogTrigger<CorePwaWave>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_CNT_SAMPLE, 8, typeid(vxEventCountTrigger<CoreCounterSample>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_CNT_SAMPLE, 6, typeid(vxHWTrigger<CoreCounterSample>)));
  EXPECT_TRUE(is(VX_VALUE_TYPE_VECTOR_DATA, 1, typeid(vxTrigger)));
  EXPECT_EQ(testing::messageOf<VXAPIException>(
                [&] { (void)detail::recorderTriggerFor(VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA, 1e-6, setting); }),
            "VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA not supported by Recorder Module.");
  for (const auto type : {VX_VALUE_TYPE_COMPLEX_DATA, VX_VALUE_TYPE_TRIG_SAMPLE, VX_VALUE_TYPE_SWEEPER_WAVE}) {
    EXPECT_EQ(testing::messageOf<Exception>([&] { (void)detail::recorderTriggerFor(type, 1e-6, setting); }),
              "Unknown event type.");
  }
}

// Against the peer's device: the time base and family come from the device, and the deprecated relative path
// is expanded with it.
TEST(RecorderModulePeer, DeviceGivesTimeBaseAndExpandsRelativePaths) {
  testing::PeerProcess peer({"--front", "binmsg", "--devices", "dev12"});
  ExceptionCarrier carrier{16};
  auto session = std::make_shared<ClientModuleSession>(
      makeModuleSession("127.0.0.1", peer.port("front"), VX_API_LEVEL6));
  auto module = SharedOnly<RecorderModule>::makeShared(carrier, session, 0.0, toPollFlags(1), "", "");
  module->start();
  module->set("trigger/device", std::string("dev12"));
  module->set("trigger/0/path", std::string("demods/0/sample"));
  (void)module->getInt("trigger/0/type");
  EXPECT_EQ(module->triggerSetting().sourceNode, "/dev12/demods/0/sample");
  EXPECT_GT(module->timeBase(), 0.0);
  EXPECT_NO_THROW(module->execute());
  EXPECT_FALSE(module->finished());
  module->stop();
}

// A recorder on the peer's device dev12 over the protocol `front`, whose demodulator 0 streams x = k for
// sample k at 10 kHz, with windows of 0.2 s. Binary messages carry demodulator samples, a Cap'n Proto kernel
// the newest family's demodulator vectors.
class RecorderPeerBase : public ::testing::Test {
 protected:
  static constexpr const char* kSample = "/dev12/demods/0/sample";

  explicit RecorderPeerBase(const std::string& front) : peer({"--front", front, "--devices", "dev12"}) {}

  void SetUp() override {
    makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)->setDouble(NodePath("/dev12/demods/0/rate"), 10000.0);
    auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6));
    module = std::dynamic_pointer_cast<RecorderModule>(
        makeModule(CoreModuleType::Trigger, carrier, session, "", ""));
    module->set("trigger/device", std::string("dev12"));
    module->set("trigger/buffersize", 0.2);
    module->set("trigger/0/triggernode", std::string(kSample) + ".x");
  }
  void TearDown() override { module->stop(); }

  // The recorded demodulator node of a read.
  VxData<CoreDemodSample>& recorded(CoreNodeTree& tree) {
    module->readNodes(tree);
    auto* node = dynamic_cast<VxData<CoreDemodSample>*>(tree[kSample].get());
    if (node == nullptr) {
      throw std::runtime_error("no demodulator node recorded");
    }
    return *node;
  }
  void record() {
    module->subscribe(kSample);
    module->execute();
  }

  testing::PeerProcess peer;
  const uint16_t port = peer.port("front");
  ExceptionCarrier carrier{16};
  std::shared_ptr<RecorderModule> module;
};

// The recordings, over both protocols.
class RecorderPeer : public RecorderPeerBase, public ::testing::WithParamInterface<const char*> {
 protected:
  RecorderPeer() : RecorderPeerBase(GetParam()) {}
};

// What the binary-message server shows: its pulse-width waves, and the requests it holds.
class RecorderBinmsgPeer : public RecorderPeerBase {
 protected:
  RecorderBinmsgPeer() : RecorderPeerBase("binmsg") {}
};

TEST_P(RecorderPeer, AnEdgeTriggerCutsOneFrameAroundTheCrossing) {
  // The ramp crosses the level once, 50 ms after the subscription. A recorder that runs behind (a loaded or
  // instrumented build) still holds the crossing when it cuts the frame only if its buffer reaches back that far.
  module->set("trigger/buffersize", 2.0);
  module->set("trigger/0/level", 500.5);
  module->set("trigger/0/count", int64_t{1});
  record();
  ASSERT_TRUE(testing::waitFinished(*module, std::chrono::seconds(20)));
  EXPECT_EQ(module->progress(), 1.0);
  CoreNodeTree tree;
  auto& node = recorded(tree);
  ASSERT_EQ(node.size(), 1U);
  const auto& samples = node.lastDataChunk().data;
  ASSERT_FALSE(samples.empty());
  // 1 ms before the crossing to 9 ms after it at 10 kHz, with the neighbours of both ends.
  EXPECT_NEAR(samples.front().x, 490.0, 1.0);
  EXPECT_NEAR(samples.back().x, 591.0, 1.0);
  const auto header = node.lastChunkHeader();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->flags & 1U, 1U);
  EXPECT_EQ(header->triggerNumber, 0U);
  // In non-grid mode a read hands the frames over: the next read has none.
  CoreNodeTree again;
  EXPECT_EQ(recorded(again).size(), 0U);
}

// Five forced trigger events on a grid of 4 rows: rows 0 to 3, then the fifth comes back to row 0, finishes
// the grid and, with a count of 1, the recording.
TEST_F(RecorderBinmsgPeer, ForcedTriggersFillTheRowsOfAGrid) {
  module->set("trigger/0/level", 1e12);
  module->set("trigger/0/count", int64_t{1});
  module->set("trigger/0/grid/mode", int64_t{1});
  module->set("trigger/0/grid/rows", int64_t{4});
  module->set("trigger/0/grid/cols", int64_t{16});
  record();
  for (int k = 0; k < 5; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    module->set("trigger/forcetrigger", int64_t{1});
    EXPECT_EQ(module->getInt("trigger/forcetrigger"), 0);
  }
  ASSERT_TRUE(testing::waitFinished(*module, std::chrono::seconds(20)));
  CoreNodeTree tree;
  auto& node = recorded(tree);
  ASSERT_EQ(node.size(), 1U);
  EXPECT_EQ(node.lastDataChunk().data.size(), 64U);
  const auto header = node.lastChunkHeader();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->flags & 1U, 1U);
  EXPECT_EQ(header->gridRows, 4U);
  EXPECT_EQ(header->gridCols, 16U);
  EXPECT_EQ(header->activeRow, 3U);
  // Column spacing: duration over columns, in whole ticks of the device's 60 MHz clock.
  EXPECT_NEAR(header->gridColDelta, 0.01 / 16, 1.5 / 60e6);
  // Every row holds the ramp: later columns, larger values.
  const auto& grid = node.lastDataChunk().data;
  for (size_t row = 0; row < 4; ++row) {
    EXPECT_LT(grid[row * 16].x, grid[row * 16 + 15].x) << row;
  }
}

// Continuous recording on a grid: frames follow each other at the grid's spacing, 128 columns of a truncated
// column spacing.
TEST_P(RecorderPeer, ContinuousGridFramesFollowEachOther) {
  module->set("trigger/0/type", int64_t{0});
  module->set("trigger/0/grid/mode", int64_t{1});
  module->set("trigger/0/grid/cols", int64_t{128});
  module->set("trigger/0/count", int64_t{3});
  record();
  // The grid starts at the first data, not at the device clock's start, whose frames would never be ready.
  ASSERT_TRUE(testing::waitFinished(*module, std::chrono::seconds(20))) << module->progress();
  CoreNodeTree tree;
  auto& node = recorded(tree);
  ASSERT_GE(node.size(), 1U);
  const auto header = node.lastChunkHeader();
  ASSERT_TRUE(header);
  EXPECT_DOUBLE_EQ(header->gridColDelta, 4687 / 60e6);
}

TEST_P(RecorderPeer, FoundLevelsAreWrittenBack) {
  module->set("trigger/0/findlevel", int64_t{1});
  module->set("trigger/0/count", int64_t{1000});
  record();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (module->getInt("trigger/0/findlevel") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(module->getInt("trigger/0/findlevel"), 0);
  // The middle of the span seen in at least 0.1 s of the ramp (1000 samples and the rest of the event that
  // completed them), and a tenth of the span as hysteresis for the rising edge.
  const double level = module->getDouble("trigger/0/level");
  const double hysteresis = module->getDouble("trigger/0/hysteresis");
  EXPECT_GE(hysteresis, 99.9);
  EXPECT_LT(hysteresis, 200.0);
  EXPECT_GT(level, 5 * hysteresis - 1);
  EXPECT_EQ(module->triggerSetting().risingHysteresis, -hysteresis);
}

// The peer's pulse-width-analyser waves (binary messages, value type 8) as the trigger's source: no trigger
// node names them (the node rule refuses them), but the older path and source form takes them. An edge trigger
// never fires on them, however their bins rise, and the recording stays open; a forced trigger ends it with
// the waves as the peer sent them.
TEST_F(RecorderBinmsgPeer, AnEdgeTriggerNeverFiresOnPulseWidthWaves) {
  const std::string pwa = "/dev12/pwas/0/wave";
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] {
              module->set("trigger/0/triggernode", pwa + ".x");
              (void)module->getInt("trigger/0/type");
            }),
            "Illegal source path/signal for trigger: " + pwa + ".x.");
  module->set("trigger/0/triggernode", std::string());
  module->set("trigger/0/path", pwa);
  module->set("trigger/0/source", int64_t{0});
  module->set("trigger/0/level", 0.5);
  module->set("trigger/0/count", int64_t{1});
  module->subscribe(pwa);
  module->execute();
  for (int k = 0; k < 5; ++k) {
    peer.ok("emit " + pwa + " 10");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(module->finished());
  EXPECT_EQ(module->progress(), 0.0);
  module->set("trigger/forcetrigger", int64_t{1});
  for (int k = 0; k < 10 && !module->finished(); ++k) {
    peer.ok("emit " + pwa + " 10");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(testing::waitFinished(*module, std::chrono::seconds(20)));
  CoreNodeTree tree;
  module->readNodes(tree);
  auto* node = dynamic_cast<VxData<CorePwaWave>*>(tree[pwa].get());
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->size(), 1U);
  ASSERT_FALSE(node->lastDataChunk().data.empty());
  for (const CorePwaWave& wave : node->lastDataChunk().data) {
    ASSERT_EQ(wave.bins.size(), 8U);
    const uint64_t k = wave.samplecount - 1000;
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(wave.bins[i].x, static_cast<double>(k + i));
      EXPECT_EQ(wave.bins[i].countbin, i + 1);
    }
  }
  EXPECT_EQ(carrier.popException(), nullptr);
}

// A read that the module thread does not answer in time is withdrawn: the caller keeps its own tree, and a
// later read gets the data.
TEST_F(RecorderBinmsgPeer, AReadThatTimesOutTakesItsTreeBack) {
  module->set("trigger/0/level", 1e12);
  module->setReadTimeout(std::chrono::milliseconds(0));
  // Not subscribed: the loop waits in its 500 ms poll.
  module->execute();
  CoreNodeTree tree;
  tree["/mine"] = nullptr;
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] { module->readNodes(tree); }), "Timeout during read.");
  EXPECT_TRUE(tree.contains("/mine"));
  module->setReadTimeout(std::chrono::seconds(8));
  CoreNodeTree later;
  module->readNodes(later);
  EXPECT_FALSE(later.contains("/mine"));
}

// The device echo of every reset goes out off the module thread: while the server holds it unanswered, sets,
// gets, reads, restarts and finish are served at once, and the module records meanwhile; stop ends the echo.
TEST_F(RecorderBinmsgPeer, AnUnansweredEchoHoldsUpNoRequest) {
  peer.ok("fault front request=syncRequest stall count=always");
  module->setTimeouts({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
  module->set("trigger/0/level", 500.5);
  module->set("trigger/endless", int64_t{1});
  record();
  for (int i = 0; i < 5; ++i) {
    module->set("trigger/0/triggernode", std::string(kSample) + (i % 2 == 0 ? ".y" : ".x"));  // restarts: echoes
    module->set("trigger/0/hysteresis", 0.1 * i);
    EXPECT_NEAR(module->getDouble("trigger/0/hysteresis"), 0.1 * i, 1e-12);
    CoreNodeTree tree;
    module->readNodes(tree);
  }
  const auto syncs = [&] {
    size_t count = 0;
    for (const auto& line : peer.log()) count += line.find("\"kind\":\"syncRequest\"") != std::string::npos;
    return count;
  };
  for (int i = 0; i < 500 && syncs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(syncs(), 1U) << "the echo reached the server";
  module->finish();
  EXPECT_TRUE(module->finished());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(module->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(carrier.popException(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Fronts, RecorderPeer, ::testing::ValuesIn(testing::kBothFronts),
                         testing::FrontName());

// Trigger events whose frames would begin before the oldest sample the windows still hold are dropped, oldest
// first; the first event whose frame lies in the data stops the dropping. The warning is throttled: two
// drops within 5 s log once.
TEST(RecorderWindow, TriggersOlderThanTheRecordedDataAreDropped) {
  struct Case {
    const char* name;
    std::vector<uint64_t> triggers;
    int64_t delayTicks;
    size_t dropped;
  };
  const std::vector<Case> cases = {
      {"all in the data", {1000, 1200}, 0, 0},
      {"the older ones go", {900, 999, 1000, 950}, 0, 2},
      {"a negative delay moves the frame start back", {1050, 1100}, -60, 1},
      {"a positive delay moves it forward", {990, 1000}, 20, 0},
      {"none pending", {}, 0, 0},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<TriggerTime> pending;
    for (uint64_t t : c.triggers) {
      TriggerTime entry;
      entry.timestamp = t;
      pending.push_back(entry);
    }
    EXPECT_EQ(detail::dropTriggersBeforeData(pending, 1000, c.delayTicks), c.dropped);
    EXPECT_EQ(pending.size(), c.triggers.size() - c.dropped);
  }
  const std::string text = capture.text();
  const std::string warning = "Dropped 2 trigger events whose frames begin before the oldest recorded sample.";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find("whose frames begin", text.find(warning) + warning.size()), std::string::npos) << text;
}

}  // namespace
}  // namespace oxmira
