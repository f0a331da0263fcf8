// The data streaming module: the grid it derives from the sampling rates of its signals, the rate nodes it
// reads, the signals it refuses, the file formats it saves, and what it hands its inner acquisition. Scripted
// connections stand in for the data server (one for the module, one for the inner module's own session).

#include "modules/daq/data_streaming_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "api/common/module_names.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/daq/data_streaming_module_utils.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "support/exception_message.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace data_streaming_module_test {
namespace {

using logging::testing::LogCapture;
using testing::FakeClientConnection;

// Exercises the grid calculation as a free function, the rate lookup against a connected session,
// and the complete module as the factory builds it. Every connection a session opens is filled
// with the same small device and recorded in a list of raw pointers, through which a test later
// reads the calls that reached the inner acquisition's connection. Nodes of the streaming module
// and of its inner acquisition differ in their module prefix, so each has its own path helper.
// Counting calls stops the module, so the tests do it after all other steps.
std::string local(const std::string& name) {
  return std::string(DataStreamingModule::kModuleName) + "/" + name;
}
std::string inner(const std::string& name) {
  return std::string(DataAcquisitionModule::kModuleName) + "/" + name;
}

// Both demodulators have a listing for each leaf, and counter 3 has one for its sample, because
// tests subscribe to such paths. The pid, the impedance node and counter 1 carry plain values,
// which the rate lookup reads. Counter 3 has a period of 0, the input for the error cases.
void fillDevice(FakeClientConnection& fake) {
  fake.texts["/dev1/features/devtype"] = "RMDEN";
  fake.texts["/dev1/features/options"] = "";
  fake.doubles["/dev1/system/properties/timebase"] = 1.0 / 60e6;
  for (int demod = 0; demod < 2; ++demod) {
    const std::string base = "/dev1/demods/" + std::to_string(demod) + "/";
    fake.doubles[base + "timeconstant"] = 1e-3;
    fake.integers[base + "order"] = 1;
    fake.doubles[base + "rate"] = demod == 0 ? 1000.0 : 1e7;
    for (const char* leaf : {"sample", "order", "timeconstant", "rate"}) {
      fake.listings[base + leaf] = {base + leaf};
    }
  }
  fake.doubles["/dev1/pids/2/stream/rate"] = 1500.0;
  fake.doubles["/dev1/cnts/1/period"] = 0.004;
  fake.doubles["/dev1/cnts/3/period"] = 0.0;
  fake.doubles["/dev1/imps/0/demod/rate"] = 3000.0;
  fake.listings["/dev1/cnts/3/sample"] = {"/dev1/cnts/3/sample"};
}

// The factory's hook keeps a reference to the caller's list, and it runs again whenever a further
// connection is made, as for the inner module. The list must therefore outlive the session. The
// pointers in it own nothing and are valid only while their connections exist.
std::unique_ptr<ClientSession> connectedSession(std::vector<FakeClientConnection*>& fakes) {
  auto factory = std::make_shared<testing::FakeConnectionFactory>();
  factory->prepare = [&fakes](DataServerKind, FakeClientConnection& connection) {
    fillDevice(connection);
    fakes.push_back(&connection);
  };
  auto client = std::make_unique<ClientSession>(
      "127.0.0.1", 8004, factory,
      SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
      VX_API_LEVEL6);
  client->connect();
  return client;
}

TEST(DataStreamingGridTest, TheGridRecordsWholeFramesOfTheDuration) {
  // At 1000 Hz a frame of 256 columns lasts 0.256 s, so 1 s needs 3.9 frames, rounded up to 4, and
  // 1.024 s are recorded. At 1e7 Hz, 1e7 / 65536 = 152.6 gives 153 frames. A duration of 0 gives a
  // count of 0, while an enormous one is capped so that count times columns stays at 2^62. A zero
  // or NaN rate and a negative duration fall back to one frame of two columns.
  const struct {
    double rate;
    double duration;
    int64_t cols;
    int64_t count;
    double recorded;
  } cases[] = {
      {1000, 0, 256, 0, 0},          {1000, 1.0, 256, 4, 1.024},  {1000, 0.001, 2, 1, 0.002},
      {1e7, 0, 65536, 0, 0},         {1e7, 1.0, 65536, 153, 65536.0 * 153 / 1e7},
      {0, 1.0, 2, 1, 0},           {1000, 1e300, 256, (int64_t{1} << 62) / 256, 0},
      {std::nan(""), 1.0, 2, 1, 0}, {1000, -1.0, 2, 1, 0.002},
  };
  for (const auto& c : cases) {
    const auto params = detail::calculateDataAcquisitionParams(c.rate, c.duration);
    EXPECT_EQ(params.cols, c.cols) << c.rate << " " << c.duration;
    EXPECT_EQ(params.count, c.count) << c.rate << " " << c.duration;
    // A recorded value of 0 in the table means that the duration is not compared, except for a
    // rate of 0, where the result has to be exactly 0.
    if (c.recorded != 0 || c.rate == 0) {
      EXPECT_DOUBLE_EQ(params.duration, c.recorded) << c.rate << " " << c.duration;
    }
  }
}

TEST(DataStreamingRateTest, RatesComeFromTheSignalsRateNodes) {
  std::vector<FakeClientConnection*> fakes;
  auto session = connectedSession(fakes);
  detail::SamplingRateProvider rates(*session);
  // The signal suffix such as ".x" plays no part in finding the rate. A counter has a period
  // instead of a rate, so the result is its reciprocal: 1 / 0.004 = 250 Hz.
  const std::pair<const char*, double> cases[] = {
      {"/dev1/demods/1/sample.x", 1e7},   {"/dev1/pids/2/stream/value", 1500.0},
      {"/dev1/cnts/1/sample", 250.0},     {"/dev1/imps/0/sample.realz", 3000.0},
  };
  for (const auto& [path, rate] : cases) {
    EXPECT_DOUBLE_EQ(rates.getSamplingRateForSignal(path), rate) << path;
  }
  LogCapture log;
  // A path without a known rate yields 0 and a log line, so a caller can go on with other signals.
  // A period of 0 throws instead, since it has no reciprocal.
  EXPECT_EQ(rates.getSamplingRateForSignal("/dev1/scopes/0/wave"), 0.0);
  EXPECT_NE(log.text().find("No sampling rate found for signal /dev1/scopes/0/wave."), std::string::npos);
  EXPECT_EQ(testing::messageOf<Exception>([&] { rates.getSamplingRateForSignal("/dev1/cnts/3/sample"); }),
            "Sampling interval of path /dev1/cnts/3/period is 0.0");
}

class DataStreamingModuleTest : public ::testing::Test {
 protected:
  // The two pointers share one object: one offers the general module interface, the other the
  // streaming module's own methods. The check on the number of connections matters because later
  // code indexes the second one.
  void SetUp() override {
    made = makeModule(CoreModuleType::DataStreamingModule, carrier,
                      std::make_shared<ClientModuleSession>(connectedSession(fakes)), "", "");
    module = std::dynamic_pointer_cast<DataStreamingModule>(made);
    ASSERT_NE(module, nullptr);
    // The module's own session, then the inner module's.
    ASSERT_EQ(fakes.size(), 2u);
  }
  void TearDown() override {
    // GoogleTest runs the tear-down even after a failed set-up, when there may be no module to
    // stop.
    if (made) {
      made->stop();
    }
  }
  // Counts the calls on the inner module's connection that equal the text, ignoring case. The
  // module is stopped first, so a test can't go on using it as a running one. Two counts in a row,
  // and the tear-down after them, stop it repeatedly. Within the lambda, "made" is the recorded
  // call and hides the fixture's member.
  size_t innerCalls(const std::string& call) {
    made->stop();
    const auto& calls = fakes[1]->calls;
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&call](const std::string& made) {
      return boost::algorithm::iequals(made, call);
    }));
  }

  // Members are destroyed in reverse order, so the module goes before the connection list and the
  // exception carrier it was built with. Keep these two declared first.
  ExceptionCarrier carrier{64};
  std::vector<FakeClientConnection*> fakes;
  std::shared_ptr<CoreModule> made;
  std::shared_ptr<DataStreamingModule> module;
};

TEST_F(DataStreamingModuleTest, DefaultsAndTheInnerAcquisition) {
  EXPECT_EQ(made->getDouble(local("duration")), 1.0);
  EXPECT_EQ(made->getString(local("save/filename")), "data_streaming");
  EXPECT_EQ(made->getString(local("save/csvseparator")), ";");
  EXPECT_EQ(made->getInt(local("save/saveonly")), 0);
  DataAcquisitionModule& daq = module->innerModule();
  EXPECT_EQ(daq.getInt(inner("type")), 0);
  EXPECT_EQ(daq.getInt(inner("preview")), 1);
  EXPECT_EQ(daq.getInt(inner("grid/mode")), 4);
}

TEST_F(DataStreamingModuleTest, OnlyRawSignalsWithoutWildcardsAreTaken) {
  const std::pair<const char*, const char*> refused[] = {
      {"/dev1/demods/0/sample.x.avg",
       "Post processing operators are not supported by the Streaming module. Only raw signals can be specified. "
       "Path: /dev1/demods/0/sample.x.avg."},
      {"/dev1/demods/0/sample.xiy.fft.abs",
       "Post processing operators are not supported by the Streaming module. Only raw signals can be specified. "
       "Path: /dev1/demods/0/sample.xiy.fft.abs."},
      {"/dev1/demods/*/sample",
       "Path /dev1/demods/*/sample contains wildcards. The Streaming module does not support wildcard "
       "subscriptions other than \"*\" when unsubscribing all signals."},
  };
  for (const auto& [path, message] : refused) {
    // A structured binding can't be captured by name in C++17, hence the copy into p.
    EXPECT_EQ(testing::messageOf<Exception>([&, p = path] { made->subscribe(p); }), message) << path;
  }
  made->subscribe("/dev1/demods/0/sample.x");
  // The first subscription names the inner module's device.
  EXPECT_EQ(module->innerModule().getString(inner("device")), "dev1");
  // A pattern is refused before the inner module drops anything.
  EXPECT_THROW(made->unsubscribe("/dev1/demods/*/sample"), Exception);
  EXPECT_EQ(innerCalls("unsubscribe 1 /dev1/demods/0/sample"), 0u);
  // Exactly one call also shows that the refused paths on the same demodulator never reached the
  // connection. The call names the whole sample node, without the ".x" of the subscription.
  EXPECT_EQ(innerCalls("subscribe 1 /dev1/demods/0/sample"), 1u);
}

TEST_F(DataStreamingModuleTest, ExecuteDerivesTheGridFromTheFastestSignal) {
  made->subscribe("/dev1/demods/0/sample.x");
  made->execute();
  DataAcquisitionModule& daq = module->innerModule();
  EXPECT_EQ(daq.getInt(inner("grid/cols")), 256);
  EXPECT_EQ(daq.getInt(inner("count")), 4);
  EXPECT_EQ(daq.getInt(inner("endless")), 0);
  // Execute writes the rounded-up length back into the duration node: 4 frames of 256 samples at
  // 1000 Hz are 1.024 s instead of the 1 s set by default. The read interval follows that length.
  EXPECT_DOUBLE_EQ(made->getDouble(local("duration")), 1.024);
  EXPECT_DOUBLE_EQ(module->readInterval(), 1.024);
  made->finish();

  // Endless: the duration stays 0, and every subscription is gone after "*".
  made->set(local("duration"), 0.0);
  // With no subscription left there is no rate to derive the grid from, so the next execute has to
  // take the fallback and log it.
  made->unsubscribe("*");
  LogCapture log;
  made->execute();
  EXPECT_EQ(daq.getInt(inner("endless")), 1);
  EXPECT_EQ(made->getDouble(local("duration")), 0.0);
  EXPECT_EQ(module->readInterval(), 2.0);
  EXPECT_NE(log.text().find("Unable to determine sampling rate of any of the subscribed signals. Using sampling "
                            "rate of 1000 Hz as fallback."),
            std::string::npos);
}

TEST_F(DataStreamingModuleTest, ACounterWithoutPeriodFailsTheExecute) {
  // Subscribing succeeds, as the rate is looked up only when execute derives the grid.
  made->subscribe("/dev1/cnts/3/sample");
  EXPECT_EQ(testing::messageOf<Exception>([&] { made->execute(); }),
            "Sampling interval of path /dev1/cnts/3/period is 0.0");
}

TEST_F(DataStreamingModuleTest, FileFormatsBeyondMatlabCsvAndHdf5AreRefused) {
  made->set(local("save/fileformat"), int64_t{4});
  EXPECT_EQ(made->getInt(local("save/fileformat")), 4);
  EXPECT_EQ(module->innerModule().getInt(inner("save/fileformat")), 4);
  for (const int64_t format : {2, 3}) {
    EXPECT_EQ(testing::messageOf<Exception>([&] { made->set(local("save/fileformat"), format); }),
              "File format " + std::to_string(format) +
                  " not supported by Streaming Module. Valid formats are 0 (MATLAB), 1 (CSV) and 4 (HDF5).");
    // The accepted format 4 was set beforehand, so this tells a refused value that leaves the node
    // alone from one that resets it.
    EXPECT_EQ(made->getInt(local("save/fileformat")), 4) << format;
  }
  EXPECT_EQ(module->innerModule().getInt(inner("save/fileformat")), 4);
}

TEST_F(DataStreamingModuleTest, SaveOnlyAndSaveOnReadExcludeEachOther) {
  // The inner module is read once the module's own sets have run.
  made->set(local("save/saveonread"), int64_t{1});
  EXPECT_EQ(made->getInt(local("save/saveonread")), 1);
  EXPECT_EQ(module->innerModule().getInt(inner("save/saveonread")), 1);
  made->set(local("save/saveonly"), int64_t{1});
  EXPECT_EQ(made->getInt(local("save/saveonread")), 0);
  // Save-only clears save-on-read on the streaming module's own node, yet the inner module keeps
  // its 1. The two nodes are not plain mirrors of each other.
  EXPECT_EQ(module->innerModule().getInt(inner("save/saveonread")), 1);
  made->set(local("save/saveonread"), int64_t{1});
  EXPECT_EQ(made->getInt(local("save/saveonly")), 0);
  // In save-only mode a reader gets no data.
  made->set(local("save/saveonly"), int64_t{1});
  made->subscribe("/dev1/demods/0/sample.x");
  CoreNodeTree tree;
  made->readNodes(tree);
  EXPECT_EQ(tree.find("/dev1/demods/0/sample.x"), tree.end());
}

TEST_F(DataStreamingModuleTest, ReadsOfTheInnerModuleCarryNoParameters) {
  made->subscribe("/dev1/demods/0/sample.x");
  CoreNodeTree tree;
  module->innerModule().readNodes(tree);
  for (const auto& [path, node] : tree) {
    EXPECT_EQ(path.find("dataacquisitionmodule"), std::string::npos) << path;
  }
  // A caller's subscription made right after creation stays.
  EXPECT_EQ(innerCalls("unsubscribe 1 /dev1/demods/0/sample"), 0u);
}

}  // namespace
}  // namespace data_streaming_module_test
}  // namespace oxmira
