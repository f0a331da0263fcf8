// The timeline module and its sequence part on the loopback peer's simulated KVTEN with the AWG option, with
// the AWG and acquisition modules played by fakes that the test factory makes: parameters, device changes,
// document uploads, the experiment start with every AWG outcome, and the acquisition modules armed from the
// timeline.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "modules/timeline/timeline_module.h"
#include "modules/timeline/timeline_module_daq.h"
#include "modules/timeline/timeline_module_sequence.h"
#include "modules/timeline/timeline_nodes.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "timeline_fakes.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira::timeline_module_test {
namespace {

using testing::AwgScript;
using testing::FakeModuleFactory;
using testing::messageOf;
using testing::ScriptedDevice;

// One pulse on signal output 0 (AWG core 0) and a measurement of demodulator 0, twice.
const std::string kTimeline =
    R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "iterations": 2,
  "sequence": [{"type": "section", "signals": {"sigout0": [{"type": "pulse", "duration": 3.2e-08,
  "waveform": "gauss", "amplitude": 0.5, "peak": 0.5, "width": 0.25}],
  "demod0": [{"type": "measurement", "rate": 1000000.0}]}}]}})";

constexpr TimelineTimeouts kShort{std::chrono::milliseconds(300), std::chrono::milliseconds(10),
                                  std::chrono::milliseconds(10), std::chrono::milliseconds(10)};

class TimelinePeer : public ::testing::Test {
 protected:
  void SetUp() override { peer.ok("set /dev1234/features/options AWG%0APID"); }
  std::shared_ptr<ModuleSession> session() {
    return std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6));
  }

  testing::PeerProcess peer{{"--front", "binmsg", "--sim", "--devices", "dev1234:KVTEN"}};
  const uint16_t port = peer.port("front");
  ExceptionCarrier carrier{16};
  FakeModuleFactory factory;
};

// The module itself.
class TimelineModuleTest : public TimelinePeer {
 protected:
  void SetUp() override {
    TimelinePeer::SetUp();
    module = TimelineModule::makeShared(carrier, session(), "/tmp/oxmira-timeline-tests", "", &factory,
                                        std::chrono::milliseconds(10000), kShort);
    module->start();
  }
  void TearDown() override {
    module->stop();
    factory.stopAll();
  }
  template <typename V>
  void set(const std::string& local, V value) {
    module->set(std::string(TimelineModule::kModuleName) + "/" + local, value);
  }
  int64_t getInt(const std::string& local) {
    return module->getInt(std::string(TimelineModule::kModuleName) + "/" + local);
  }
  std::string getString(const std::string& local) {
    return module->getString(std::string(TimelineModule::kModuleName) + "/" + local);
  }
  // The error a set raised on the module thread, which the next call that waits for the queue receives.
  template <typename V>
  std::string setError(const std::string& local, V value) {
    set(local, value);
    return messageOf([&] { (void)getInt("mode"); });
  }
  // The refusal the set raises itself ("<no exception>" for none); the next get raises nothing.
  template <typename V>
  std::string refusalOf(const std::string& local, V value) {
    const std::string refusal = messageOf([&] { set(local, value); });
    EXPECT_EQ(messageOf([&] { (void)getInt("mode"); }), "<no exception>");
    return refusal;
  }

  std::shared_ptr<TimelineModule> module;
};

TEST_F(TimelineModuleTest, ParametersClampAndTheSchemasAreTheStoredOnes) {
  set("historylength", int64_t{2000000});
  set("mode", int64_t{5});
  set("clearhistory", int64_t{1});
  EXPECT_EQ(getInt("historylength"), 1000000);
  EXPECT_EQ(getInt("mode"), 1);
  EXPECT_TRUE(module->isListenerMode());
  EXPECT_EQ(getInt("clearhistory"), 0);
  EXPECT_EQ(getString("sequence/sourceschema"), TimelineNodes::sourceSchema());
  EXPECT_EQ(getString("raw/sequence/legacysourceschema"), TimelineNodes::legacySourceSchema());
  EXPECT_THROW(set("sequence/sourceschema", std::string("{}")), VXAPIException);
}

TEST_F(TimelineModuleTest, WithoutADeviceExecuteCreatesNothingAndNeverFinishes) {
  module->execute();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(module->finished());
  EXPECT_EQ(module->progress(), 0.0);
  EXPECT_TRUE(factory.daqs().empty());
  EXPECT_EQ(module->experimentState(), TimelineModule::ExperimentState::Idle);
}

TEST_F(TimelineModuleTest, DeviceAndDocumentErrorsCarryTheirContext) {
  struct Case {
    const char* local;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"sequence/sourcestring", kTimeline,
       "Error while parsing or uploading a source string: The device node must be set first."},
      {"device", "dev12a", "Error while setting the device: Ill-formed device serial: dev12a"},
      {"device", "dev1234", "<no exception>"},
      // the refused serial is not taken: the device in force stays
      {"device", "", "Error while setting the device: Ill-formed device serial: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalOf(c.local, c.value), c.error) << c.local << " " << c.value;
  }
  EXPECT_EQ(getString("device"), "dev1234");
  // the document refused for want of a device is not taken
  EXPECT_EQ(getString("sequence/sourcestring"), "");
}

TEST_F(TimelineModuleTest, ADeviceAndADocumentPrepareTheAwgModule) {
  set("device", std::string("dev1234"));
  set("sequence/sourcestring", kTimeline);
  EXPECT_EQ(getString("device"), "dev1234");
  auto awg = factory.awg();
  ASSERT_NE(awg, nullptr);
  EXPECT_EQ(awg->getString("awgModule/device"), "dev1234");
  EXPECT_EQ(awg->getInt("awgModule/sequencertype"), 0);
  EXPECT_EQ(awg->getInt("awgModule/index"), 0);
  const std::string error = setError("sequence/sourcestring", std::string("{\"meta\": 1}"));
  EXPECT_EQ(error.rfind("Error while parsing or uploading a source string: ", 0), 0u) << error;
}

TEST_F(TimelineModuleTest, ExecuteArmsOneAcquisitionModulePerGroupFromTheTimeline) {
  set("device", std::string("dev1234"));
  set("sequence/sourcestring", kTimeline);
  set("historylength", int64_t{500});
  set("daq/fft/window", int64_t{3});
  set("endless", int64_t{1});
  module->subscribe("/dev1234/demods/0/sample.r.avg");
  module->subscribe("/dev1234/demods/0/sample.x");
  module->subscribe("/dev1234/oscs/0/freq");
  module->execute();
  // the module's next step makes and arms them; the experiment's start then fails on the peer, which has no
  // timeline node
  const auto error = testing::waitForException(carrier, std::chrono::seconds(20));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(
      messageOf([&] { std::rethrow_exception(error); }).rfind("Error while starting the experiment: ", 0),
      0u);
  const auto daqs = factory.daqs();
  ASSERT_EQ(daqs.size(), 2u);
  const auto sets = daqs[0]->sets();
  for (const std::string expected :
       {"device=dev1234", "type=9", "grid/mode=4", "triggernode=/dev1234/demods/0/sample.TrigIndex",
        "historylength=500", "fft/window=3", "endless=1"}) {
    EXPECT_NE(std::find(sets.begin(), sets.end(), expected), sets.end())
        << expected << " not in " << ::testing::PrintToString(sets);
  }
  EXPECT_EQ(daqs[0]->subscribed(), (std::vector<std::string>{"/dev1234/demods/0/sample.x"}));
  EXPECT_EQ(daqs[1]->subscribed(), (std::vector<std::string>{"/dev1234/demods/0/sample.r.avg"}));
  EXPECT_EQ(daqs[0]->executes.load(), 1);
}

// What the timeline makes impossible to acquire is refused by the execute itself, with the context of the start;
// the module stays idle and finished, and nothing reaches the exception carrier.
TEST_F(TimelineModuleTest, ExecuteRefusesATimelineItsAcquisitionCannotTake) {
  const std::string elementList = R"({"awgCore": 0, "modulation": {"type": "none", "rf": false}, "flow": [
    {"single": {"name": "f", "elements": [{"delay": {"duration": 1.6e-8}}]}}]})";
  const std::string measured = R"({"type": "section", "signals": {"sigout0": [{"type": "pulse",
    "duration": 3.2e-08, "waveform": "gauss", "amplitude": 0.5, "peak": 0.5, "width": 0.25}],
    "demod0": [{"type": "measurement", "rate": 1000000.0}]}})";
  const std::string silent = R"({"type": "section", "signals": {"sigout0": [{"type": "delay", "duration": 6.4e-08}]}})";
  // The measurement inside three loops; beside the innermost, a silence.
  const std::string threeLoops = R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block",
    "iterations": 2, "sequence": [{"type": "block", "iterations": 2, "sequence": [{"type": "block",
    "iterations": 2, "sequence": [)" + measured + "]}, " + silent + "]}]}}";
  const struct {
    std::string document;
    std::string error;
  } rows[] = {
      {elementList,
       "Error while starting the experiment: The Timeline module data acquisition functionality is only available "
       "with the new json format, introduced in Kestro 26.04."},
      {threeLoops, "Error while starting the experiment: Nested loops with three or more levels are not supported."},
  };
  set("device", std::string("dev1234"));
  module->subscribe("/dev1234/demods/0/sample.x");
  for (const auto& row : rows) {
    set("sequence/sourcestring", row.document);
    EXPECT_EQ(messageOf<VXAPIException>([&] { module->execute(); }), row.error);
    EXPECT_TRUE(module->finished());
    EXPECT_EQ(module->experimentState(), TimelineModule::ExperimentState::Idle);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(factory.daqs().empty());
  EXPECT_FALSE(carrier.popException());
}

// The sequence part alone, on a device that records what it is told.
class SequenceStart : public TimelinePeer {
 protected:
  void make(AwgScript script) {
    factory.awgScript = script;
    // The instrument's one signal output, which the document plays on, and the demodulator it measures with.
    device.values["sigouts/0/on"] = 1;
    device.values["demods/0/rate"] = 1000;
    owner = session();
    sequence = std::make_unique<TimelineModuleSequence>(paramFactory, *owner, device, kShort);
    sequence->createInternalModules(&factory, carrier, "", "");
    sequence->onChangeDevice("dev1234", DeviceType("KVTEN", "AWG"));
    std::dynamic_pointer_cast<ModuleParamString>(
        params.at(std::string("/") + TimelineNodes::sourceString.path))
        ->set(kTimeline);
  }
  void TearDown() override { factory.stopAll(); }

  ModuleParamMap params;
  std::mutex valueMutex;
  ModuleParamFactory paramFactory{params, valueMutex};
  ScriptedDevice device;
  std::shared_ptr<ModuleSession> owner;
  std::unique_ptr<TimelineModuleSequence> sequence;
};

TEST_F(SequenceStart, EveryWayOutFinishesTheAwgModuleAndOnlySuccessEnablesIt) {
  struct Case {
    AwgScript script;
    bool endless;
    std::string error;
  };
  const Case cases[] = {
      {{0, "", 0, false}, false, "<no exception>"},
      {{0, "", 0, false}, true, "<no exception>"},
      {{1, "bad", 0, false}, false, "Compilation failed. \nbad\n\n Tarv code:\n"},
      {{0, "", -1, false}, false, "Timeout while waiting for elf upload."},
      // a finish that fails is logged; the experiment's own error goes on
      {{1, "bad", 0, true}, false, "Compilation failed. \nbad\n\n Tarv code:\n"},
  };
  for (const Case& c : cases) {
    device.writes.clear();
    make(c.script);
    const std::string error = messageOf([&] { sequence->start(c.endless); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    auto awg = factory.awg();
    EXPECT_EQ(awg->executes.load(), 1);
    EXPECT_EQ(awg->finishes.load(), 1);
    ASSERT_FALSE(device.writes.empty());
    EXPECT_EQ(device.writes.front(), std::string(TimelineModuleSequence::kSequenceNode) + "=" + kTimeline);
    if (c.error == "<no exception>") {
      EXPECT_EQ(awg->enables(), std::vector<int64_t>{1});
      EXPECT_EQ(device.writes.back(), c.endless ? "/raw/awgs/0/single=0" : "/raw/awgs/0/single=1");
      EXPECT_GT(device.writes.size(), 2u) << "no node settings written";
    } else {
      EXPECT_TRUE(awg->enables().empty());
      EXPECT_EQ(device.writes.size(), 1u);
    }
  }
}

TEST_F(SequenceStart, ADeviceChangeDropsTheDocumentUntilItIsLoadedAgain) {
  make({});
  sequence->onChangeDevice("dev1234", DeviceType("KVTEN", "AWG"));
  EXPECT_EQ(messageOf([&] { sequence->start(false); }),
            "Nothing to compile. Did you upload a valid timeline json?");
  EXPECT_EQ(factory.awg()->finishes.load(), 1);
}

// The acquisition part alone, armed against a loaded timeline.
class DaqArm : public SequenceStart {
 protected:
  void SetUp() override {
    SequenceStart::SetUp();
    make({});
    daq = std::make_unique<TimelineModuleDaq>(paramFactory, *owner, device, *sequence, kShort);
    daq->onChangeDevice("dev1234", DeviceType("KVTEN", "AWG"));
    parent = testing::TestModule::makeShared(carrier, std::make_shared<testing::RecordingModuleSession>());
    parent->start();
  }
  void TearDown() override {
    parent->stop();
    SequenceStart::TearDown();
  }
  void subscribe(const std::string& signal) { daq->subscribe(PathSignalPair(signal)); }

  std::unique_ptr<TimelineModuleDaq> daq;
  std::shared_ptr<testing::TestModule> parent;
};

TEST_F(DaqArm, GroupsWithoutAMeasurementAreDroppedAndTheOthersConfigured) {
  subscribe("/dev1234/demods/0/sample.x");
  subscribe("/dev1234/pids/0/stream/sample.value");
  daq->addStartInternalModules(&factory, carrier, "", "", *parent);
  ASSERT_EQ(daq->childCount(), 2u);
  daq->arm(100, false, true);
  EXPECT_EQ(daq->childCount(), 1u);
  const auto daqs = factory.daqs();
  EXPECT_EQ(daqs[0]->subscribed(), std::vector<std::string>{"/dev1234/demods/0/sample.x"});
  EXPECT_EQ(daqs[0]->executes.load(), 1);
  EXPECT_TRUE(daqs[1]->subscribed().empty());
  EXPECT_EQ(daq->awgEnablePattern(), "/dev1234/raw/awgs/*/enable");
}

TEST_F(DaqArm, ReadsCountTimestampsFromTheMeasurementStartOnRequest) {
  subscribe("/dev1234/demods/0/sample.x");
  daq->addStartInternalModules(&factory, carrier, "", "", *parent);
  daq->arm(100, false, true);
  // Two samples 100 ticks apart at a device time far from the timeline's start.
  const auto made = [](CoreNodeTree& tree) {
    auto node = std::make_shared<VxData<CoreDouble>>(true);
    node->setTimeBase(1.0 / 60e6);
    auto chunk = std::make_shared<VxDataChunk<CoreDouble>>();
    chunk->data = {CoreDouble(5000000000, 1.0), CoreDouble(5000000100, 2.0)};
    node->pushBackChunk(chunk);
    tree.insert("/dev1234/demods/0/sample.x", node);
    tree.insert("/dev1234/demods/0/sample.frequency", std::make_shared<VxData<CoreDouble>>(true));
  };
  factory.daqs()[0]->output = made;
  const double start = sequence->getMeasurementTiming().at("demod0").front();
  for (const int64_t relative : {0, 1}) {
    params.at("/raw/daq/relativetimestamps")->set(relative);
    CoreNodeTree tree;
    daq->readSpecifics(tree);
    ASSERT_EQ(tree.size(), 1u) << "only target signals are handed over";
    const auto& node = dynamic_cast<VxData<CoreDouble>&>(*tree["/dev1234/demods/0/sample.x"]);
    const uint64_t first = relative ? static_cast<uint64_t>(start * 60e6) : 5000000000u;
    EXPECT_EQ(node.lastDataChunk().data[0].timestamp, first);
    EXPECT_EQ(node.lastDataChunk().data[1].timestamp, first + 100);
  }
}

TEST_F(DaqArm, ArmingWithSubscriptionsNeedsABlockTreeTimeline) {
  subscribe("/dev1234/demods/0/sample.x");
  daq->addStartInternalModules(&factory, carrier, "", "", *parent);
  sequence->onChangeDevice("dev1234", DeviceType("KVTEN", "AWG"));
  EXPECT_EQ(messageOf<VXAPIException>([&] { daq->arm(100, false, true); }),
            "The Timeline module data acquisition functionality is only available with the new json format, "
            "introduced in Kestro 26.04.");
}

}  // namespace
}  // namespace oxmira::timeline_module_test
