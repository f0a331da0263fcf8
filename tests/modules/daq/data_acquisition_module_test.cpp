// The data acquisition module's parameters and settings: defaults, the buffer sizing that keeps delay and
// duration inside the buffers, the clamping and coupling of its parameters, the device, the demodulator
// bookkeeping behind its subscriptions, and the refusal to run without a device. A scripted connection stands
// in for the data server.

#include "modules/daq/data_acquisition_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "api/common/module_names.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "modules/daq/daq_settings.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "support/exception_message.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace data_acquisition_module_test {
namespace {

using logging::testing::LogCapture;
using testing::FakeClientConnection;

// Seconds per timestamp tick, for a clock of 60 MHz: one second is 60000000 ticks.
constexpr double kTimeBase = 1.0 / 60e6;

// Builds the full path of a parameter, the module's name followed by the local name. Most sets and
// gets below use this form.
std::string local(const std::string& name) {
  return std::string(DataAcquisitionModule::kModuleName) + "/" + name;
}

// One device, dev1, with four demodulators; every path lists as itself.
void fillDevice(FakeClientConnection& fake) {
  fake.texts["/dev1/features/devtype"] = "RMDEN";
  fake.texts["/dev1/features/options"] = "";
  fake.doubles["/dev1/system/properties/timebase"] = kTimeBase;
  for (int demod = 0; demod < 4; ++demod) {
    const std::string base = "/dev1/demods/" + std::to_string(demod) + "/";
    // Each demodulator gets its own values, so a mix-up of indices shows. Demodulator 3 has order
    // 4 and a time constant of 4 ms, which the subscription test relies on.
    fake.doubles[base + "timeconstant"] = 1e-3 * (demod + 1);
    fake.integers[base + "order"] = demod + 1;
    for (const char* leaf : {"sample", "order", "timeconstant", "rate"}) {
      fake.listings[base + leaf] = {base + leaf};
    }
  }
}

// Builds a real module on a scripted connection for each test. The module works on a thread of its
// own, so what it did on the connection may be read only after it has been stopped.
class DaqModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto factory = std::make_shared<testing::FakeConnectionFactory>();
    // The hook fills in the device's nodes and keeps a plain pointer to the connection, which is
    // how tests see the recorded calls later. It is installed before the session receives the
    // factory, so the connection is scripted before the module asks for anything.
    factory->prepare = [this](DataServerKind, FakeClientConnection& connection) {
      fillDevice(connection);
      fake = &connection;
    };
    auto client = std::make_unique<ClientSession>(
        "127.0.0.1", 8004, factory,
        SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
        VX_API_LEVEL6);
    // The connection is made here because the next statement moves the session into the module's
    // session, after which client is empty.
    client->connect();
    made = makeModule(CoreModuleType::DataAcquisitionModule, carrier,
                      std::make_shared<ClientModuleSession>(std::move(client)), "", "");
    // A second pointer to the same object, with its concrete type, gives access to settings,
    // moduleData and demodInfos, which the tests do not reach through CoreModule.
    module = std::dynamic_pointer_cast<DataAcquisitionModule>(made);
    // A fatal failure in SetUp makes the test framework skip the test body, so the bodies can use
    // module without checking it.
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override {
    // The module is null if SetUp failed before making it. After callsAfterStop it has already
    // been stopped, so stop is called a second time here and has to tolerate that.
    if (made) {
      made->stop();
    }
  }
  // The calls the module made on the connection; read once the module thread has stopped.
  std::vector<std::string> callsAfterStop() {
    made->stop();
    return fake->calls;
  }
  // Calls compare without regard to case: device serials travel in capitals.
  size_t countCalls(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&call](const std::string& made) {
      return boost::algorithm::iequals(made, call);
    }));
  }
  // The error a set raised on the module thread, as the next get reports it.
  // The refusal the set raises itself ("<no exception>" for none); the next get raises nothing.
  std::string errorOfSet(const std::function<void()>& set) {
    const std::string refusal = testing::messageOf<Exception>(set);
    // Reading an unrelated parameter is the probe: an error left behind by the set would surface
    // in this call.
    EXPECT_EQ(testing::messageOf<Exception>([&] { (void)made->getInt(local("type")); }), "<no exception>");
    return refusal;
  }

  // Declared before the module, so it is destroyed after it: members go in reverse order, and the
  // module was given this carrier when it was made.
  ExceptionCarrier carrier{64};
  // Not owned. It points at the connection of the latest SetUp, so a test that calls SetUp again
  // must not keep an older copy.
  FakeClientConnection* fake = nullptr;
  std::shared_ptr<CoreModule> made;
  std::shared_ptr<DataAcquisitionModule> module;
};

TEST_F(DaqModuleTest, AFreshModuleReportsItsDefaults) {
  // Integer parameters are read as doubles as well, so one table can hold both kinds. The flags
  // start at 8, the detection bit that the coupling test finds still set after other values are
  // written.
  const std::pair<const char*, double> expected[] = {
      {"grid/mode", 4},     {"grid/cols", 512},        {"duration", 0.01},    {"delay", -0.001},
      {"buffersize", 0.2},  {"buffercount", 3},        {"refreshrate", 5.0},  {"flags", 8},
      {"historylength", 100000}, {"spectrum/overlapped", 1}, {"fft/window", 1}, {"type", 1},
      {"eventcount/mode", 1}, {"spectrum/frequencyspan", 13000.0}, {"enable", 0}, {"holdoff/time", 0.2}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(made->getDouble(local(name)), value) << name;
  }
  // The two listener-mode parameters are settable but not reported by a read.
  CoreNodeTree tree;
  made->readNodes(tree);
  size_t reported = 0;
  for (const auto& [path, node] : tree) {
    EXPECT_EQ(path.find("raw/"), std::string::npos) << path;
    reported += boost::algorithm::ends_with(path, "grid/mode") ? 1 : 0;
  }
  // Counting a known parameter proves that the tree was filled, without which the check for raw/
  // would pass on nothing, and that the parameter is reported once.
  EXPECT_EQ(reported, 1u);
}

using Value = std::variant<int64_t, double>;
// One parameter assignment. The variant keeps the type of the literal, so the tables write
// int64_t{3} for integers and 500.0 for doubles, and apply passes each one on as that type.
struct Set {
  const char* name;
  Value value;
};

void apply(CoreModule& module, const std::vector<Set>& sets) {
  for (const Set& set : sets) {
    // The generic lambda is instantiated for both alternatives, so overload resolution picks the
    // integer or the double version of set.
    std::visit([&](auto value) { module.set(local(set.name), value); }, set.value);
  }
}

// Buffer size is the inverse of the refresh rate but at least 0.1 s: 5 Hz gives 0.2 s, while 20 Hz
// would give 0.05 s and stops at 0.1 s. The buffer counts fit the duration in whole buffers plus
// two: 0.5 s in buffers of 0.2 s takes 3 + 2 = 5, and 1 s takes 5 + 2 = 7.
TEST_F(DaqModuleTest, BufferSizingKeepsDelayAndDurationInsideTheBuffers) {
  struct Case {
    const char* name;
    std::vector<Set> sets;
    double bufferSize;
    int64_t bufferCount;
    double delay;
    double duration;
    const char* logged;
  };
  // The delay limits follow from the buffers. With three of 0.2 s the oldest start is -(3 - 1) *
  // 0.2 = -0.4 s, so -1 is raised to that. A delay of 0.5 s with a duration of 0.01 s ends at 0.51
  // s, beyond 0.4 s, and is pulled back to 0.4 - 0.01 = 0.39 s. In the last row the span of 2 Hz
  // lowers the rate to 1 Hz, hence buffers of 1 s.
  const std::vector<Case> cases = {
      {"a refresh rate above 200 Hz is clamped with its own text",
       {{"refreshrate", 500.0}},
       0.1,
       3,
       -0.001,
       0.01,
       "A refresh rate larger than 200.0 Hz is not beneficial due to large processing load."},
      {"one below 0.1 Hz too",
       {{"refreshrate", 0.01}},
       10.0,
       3,
       -0.001,
       0.01,
       "A refresh rate smaller than 0.1 Hz is not beneficial due to long refresh times."},
      {"1 Hz makes buffers of a second", {{"refreshrate", 1.0}}, 1.0, 3, -0.001, 0.01, ""},
      {"20 Hz stops at the smallest buffer", {{"refreshrate", 20.0}}, 0.1, 3, -0.001, 0.01, ""},
      {"a long duration adds buffers", {{"duration", 0.5}}, 0.2, 5, -0.001, 0.5, ""},
      {"a delay before the oldest buffer is raised to it", {{"delay", -1.0}}, 0.2, 3, -0.4, 0.01, ""},
      {"a delay beyond the buffers is pulled back", {{"delay", 0.5}}, 0.2, 3, 0.39, 0.01,
       "Readjustment of duration 0.4 0.51"},
      {"a duration of a second without delay fits in seven buffers",
       {{"delay", 0.0}, {"duration", 1.0}},
       0.2,
       7,
       0.0,
       1.0,
       ""},
      {"a narrow span lowers the refresh rate",
       {{"spectrum/frequencyspan", 2.0}},
       1.0,
       3,
       -0.001,
       0.01,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand so that each row starts from the defaults. The old module is stopped before
    // SetUp replaces it; without this, the limits and values of one row would carry over into the
    // next.
    TearDown();
    SetUp();
    // Created after SetUp, so messages from building the module are not taken for those of the
    // sets.
    LogCapture capture;
    apply(*made, c.sets);
    EXPECT_DOUBLE_EQ(made->getDouble(local("buffersize")), c.bufferSize);
    EXPECT_EQ(made->getInt(local("buffercount")), c.bufferCount);
    // Delay and duration can be results of subtraction, such as 0.4 - 0.01, so they are compared
    // with a tolerance and not bit for bit.
    EXPECT_NEAR(made->getDouble(local("delay")), c.delay, 1e-12);
    EXPECT_NEAR(made->getDouble(local("duration")), c.duration, 1e-12);
    EXPECT_NE(capture.text().find(c.logged), std::string::npos) << capture.text();
  }
}

// Setting one parameter can change or limit another, so the parameter read back is not always the
// one that was set, and the order of the sets in a row matters.
TEST_F(DaqModuleTest, CoupledParameters) {
  struct Case {
    const char* name;
    std::vector<Set> sets;
    const char* read;
    double expected;
    const char* logged;
  };
  // Unsupported flag bits are warned about but stay in the value, and the detection bit 8 is
  // added: 3 becomes 11 and 2 becomes 10. The lower bound of the columns depends on the type, so
  // the burst row sets type 9 before asking for one column. The start time is likewise taken only
  // if the output was paused first; otherwise it reads 0.
  const std::vector<Case> cases = {
      {"unsupported flags are warned about and detection is always on",
       {{"flags", int64_t{3}}},
       "flags",
       11,
       "Flag 'fill' (1) is not supported by dataAcquisitionModule and will be ignored."},
      {"align too", {{"flags", int64_t{2}}}, "flags", 10, "Flag 'align' (2) is not supported by"},
      {"a refresh rate above the span becomes half the span",
       {{"spectrum/frequencyspan", 2.0}},
       "refreshrate",
       1.0,
       ""},
      {"a grid needs two columns", {{"grid/cols", int64_t{1}}}, "grid/cols", 2, ""},
      {"a burst grid may have one", {{"type", int64_t{9}}, {"grid/cols", int64_t{1}}}, "grid/cols", 1, ""},
      {"waterfall forces row repetition", {{"grid/waterfall", int64_t{1}}}, "grid/rowrepetition", 1, ""},
      {"and keeps it on",
       {{"grid/waterfall", int64_t{1}}, {"grid/rowrepetition", int64_t{0}}},
       "grid/rowrepetition",
       1,
       ""},
      {"a start time needs paused output",
       {{"raw/starttime", int64_t{100}}},
       "raw/starttime",
       0,
       "Cannot set starttime while the output is not paused."},
      {"with paused output it stays",
       {{"raw/pauseoutput", int64_t{1}}, {"raw/starttime", int64_t{100}}},
       "raw/starttime",
       100,
       ""},
      {"a forced trigger is taken and the parameter goes back", {{"forcetrigger", int64_t{1}}}, "forcetrigger", 0,
       ""},
      {"grid mode outside its range is clamped", {{"grid/mode", int64_t{0}}}, "grid/mode", 1, "clamped"},
      {"rows are bounded", {{"grid/rows", int64_t{20000}}}, "grid/rows", 16381, "clamped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    LogCapture capture;
    apply(*made, c.sets);
    // The integer results here are small enough for a double to hold exactly, so plain equality is
    // right for them.
    EXPECT_EQ(made->getDouble(local(c.read)), c.expected);
    EXPECT_NE(capture.text().find(c.logged), std::string::npos) << capture.text();
  }
}

// A parameter can be set by keyword and then reads back as its number. For the type these are the
// same pairs that triggerTypeToString gives in the other direction, 0 for continuous and 9 for
// burst_trigger.
TEST_F(DaqModuleTest, KeywordsOfTheParameterDocument) {
  const struct {
    const char* name;
    const char* keyword;
    int64_t value;
  } cases[] = {{"grid/mode", "nearest", 1},         {"grid/mode", "exact", 4},
               {"type", "burst_trigger", 9},         {"type", "continuous", 0},
               {"edge", "both", 3},                  {"grid/direction", "bidirectional", 2},
               {"fft/window", "cos_squared", 18},    {"eventcount/mode", "every_sample", 0}};
  // Keywords are looked up under the parameter's local name.
  for (const auto& c : cases) {
    made->set(c.name, std::string(c.keyword));
    EXPECT_EQ(made->getInt(local(c.name)), c.value) << c.keyword;
  }
}

// The module writes these values itself; buffersize and buffercount, for example, follow from the
// refresh rate and the duration. A caller's set throws at once and names the full path.
TEST_F(DaqModuleTest, ReadOnlyParametersRefuseCallers) {
  for (const char* name : {"buffersize", "buffercount", "triggered"}) {
    EXPECT_EQ(testing::messageOf<Exception>([&] { made->set(local(name), int64_t{1}); }),
              "Path " + local(name) + " is read-only.")
        << name;
  }
}

TEST_F(DaqModuleTest, DeviceGivesTheTimeBaseAndAnIllFormedSerialIsRefused) {
  made->set(local("device"), std::string("dev1"));
  EXPECT_EQ(made->getString(local("device")), "dev1");
  // The time base comes from the device's own node, so conversions between seconds and ticks are
  // possible only after a device is set.
  EXPECT_EQ(module->moduleData().timeBase, kTimeBase);
  // Taken before the refused set, to show that an ill formed serial changes nothing: the device
  // type and the time base of dev1 both stay in force.
  const DeviceType before = module->settings().deviceType;
  EXPECT_EQ(errorOfSet([&] { made->set(local("device"), std::string("device1x")); }),
            "Device serial 'device1x' is ill formed");
  EXPECT_EQ(module->settings().deviceType, before);
  EXPECT_EQ(module->moduleData().timeBase, kTimeBase);
}

TEST_F(DaqModuleTest, ExecuteWithoutDeviceFailsAndConvertsNothing) {
  EXPECT_EQ(testing::messageOf<Exception>([&] { made->execute(); }),
            "Device has not been set. The parameter 'device' must be set to a device ID in order for the data "
            "acquisition module to work.");
  // The failed execute must not leave the module looking as if it were running, or a caller
  // waiting for the end would wait for good.
  EXPECT_TRUE(made->finished());
  // Without a time base no duration is derived from the columns.
  made->set(local("grid/cols"), int64_t{1000});
  EXPECT_EQ(made->getDouble(local("duration")), 0.01);
}

TEST_F(DaqModuleTest, ExecuteWithADeviceResetsAndEchoesIt) {
  made->set(local("device"), std::string("dev1"));
  made->execute();
  // Execute is reflected in the enable parameter, and clearing that parameter below ends the run.
  EXPECT_EQ(made->getInt(local("enable")), 1);
  EXPECT_FALSE(made->finished());
  made->set(local("enable"), int64_t{0});
  // The run ends on the module's thread some time after the set, so the test waits, for five
  // seconds at most, and does not check finished directly.
  EXPECT_TRUE(testing::waitFinished(*made, std::chrono::seconds(5)));
  // At least one echo is required and not an exact number, so further echoes during the run do not
  // matter.
  EXPECT_GE(countCalls(callsAfterStop(), "echoDevice dev1"), 1u);
}

// A subscription to a demodulator sample also makes the module follow that demodulator's order,
// time constant and rate. This is counted per path and not per signal: the first signal starts it
// and the removal of the last one ends it.
TEST_F(DaqModuleTest, ADemodulatorSubscriptionWatchesItsFilterAndRate) {
  made->subscribe("/dev1/demods/3/sample.x");
  made->subscribe("/dev1/demods/3/sample.r");
  // A reference to the module's own map, so the checks after each unsubscribe see the changed
  // state.
  const auto& infos = module->demodInfos();
  // Both assertions guard what follows: at would throw for a missing device, and index 3 needs
  // four entries.
  ASSERT_EQ(infos.count("dev1"), 1u);
  ASSERT_EQ(infos.at("dev1").size(), 4u);
  EXPECT_TRUE(infos.at("dev1")[3].subscribed);
  EXPECT_FALSE(infos.at("dev1")[0].subscribed);
  EXPECT_EQ(infos.at("dev1")[3].order, 4u);
  EXPECT_DOUBLE_EQ(infos.at("dev1")[3].timeConstant, 4e-3);
  // The path's last signal unsubscribed: its settings are no longer watched.
  made->unsubscribe("/dev1/demods/3/sample.x");
  // Signal r still needs the sample, so removing x must leave the demodulator marked as
  // subscribed.
  EXPECT_TRUE(infos.at("dev1")[3].subscribed);
  made->unsubscribe("/dev1/demods/3/sample.r");
  EXPECT_FALSE(infos.at("dev1")[3].subscribed);
  const auto calls = callsAfterStop();
  for (const char* leaf : {"order", "timeconstant", "rate"}) {
    const std::string node = std::string("/dev1/demods/3/") + leaf;
    // Exactly one subscribe for two signals, and one unsubscribe to match it. A second subscribe
    // would mean that the bookkeeping counted signals.
    EXPECT_EQ(countCalls(calls, "subscribe 1 " + node), 1u) << node;
    EXPECT_EQ(countCalls(calls, "unsubscribe 1 " + node), 1u) << node;
  }
  // The value was read from the server for the first signal and not again for the second.
  EXPECT_EQ(countCalls(calls, "getDouble /dev1/demods/3/timeconstant"), 1u);
}

TEST_F(DaqModuleTest, AFrequencyDomainSignalTakesAPowerOfTwoColumns) {
  // The columns follow the signals at each reset of a running module.
  made->set(local("device"), std::string("dev1"));
  // The module has to be running before the columns are set, since the adjustment is made at a
  // reset.
  made->execute();
  made->set(local("spectrum/enable"), int64_t{1});
  made->subscribe("/dev1/demods/0/sample.xiy.fft.abs");
  // The result is a power of two but not simply the nearest one: 1000 goes down to 512 although
  // 1024 is closer, and 3 goes up to 4. A value that already is a power of two, such as 4096,
  // stays.
  for (const auto& [cols, expected] : {std::pair<int64_t, int64_t>{1000, 512}, {3, 4}, {4096, 4096}}) {
    made->set(local("grid/cols"), cols);
    EXPECT_EQ(made->getInt(local("grid/cols")), expected) << cols;
  }
}

TEST_F(DaqModuleTest, ARelativeTriggerNodeIsRefusedByItsSet) {
  made->set(local("device"), std::string("dev1"));
  // The refusal reaches the caller of set itself, and the message names the parameter as
  // trigger/triggernode although it was set under its shorter name.
  EXPECT_EQ(errorOfSet([&] { made->set(local("triggernode"), std::string("demods/0/sample.r")); }),
            "The parameter 'trigger/triggernode' must be an absolute path.");
  EXPECT_EQ(made->getString(local("triggernode")), "");
  // No exception may escape here: a refused trigger node leaves the module able to run.
  made->execute();
}

TEST(DaqTiming, ConversionsOfSecondsIntoTicks) {
  // 10 lies between 8 and 12, the multiples of 4, and goes up; 12 is a multiple already and must
  // not gain another 4.
  EXPECT_EQ(detail::roundUpIntervalToMultipleOfSampleInterval(10, 4), 12u);
  EXPECT_EQ(detail::roundUpIntervalToMultipleOfSampleInterval(12, 4), 12u);
  // A sample interval of zero returns the input as it is, which avoids a division by zero.
  EXPECT_EQ(detail::roundUpIntervalToMultipleOfSampleInterval(12, 0), 12u);
  // The interval is divided among the columns: 60000000 ticks in a second over 2 columns is
  // 30000000 each.
  EXPECT_EQ(detail::intervalInTimestampTicks(1.0, kTimeBase, 2), 30000000u);
  EXPECT_EQ(detail::intervalInSamples(0.5, 0.1, 2), 3u);  // 2.5 rounds away from zero
  EXPECT_EQ(detail::secondsToTimestampTicks(1.0, kTimeBase), 60000000u);
  // The inverse direction: 512 columns of 100 ticks are 51200 ticks, about 0.85 ms.
  EXPECT_DOUBLE_EQ(detail::calculateDuration(512, 100, kTimeBase), 512 * 100 * kTimeBase);
  // No time base, no columns, or no number: no ticks, and nothing undefined on the way.
  EXPECT_EQ(detail::secondsToTimestampTicks(1.0, 0.0), 0u);
  EXPECT_EQ(detail::intervalInTimestampTicks(1.0, 0.0, 512), 0u);
  EXPECT_EQ(detail::intervalInTimestampTicks(1.0, kTimeBase, 0), 0u);
  EXPECT_EQ(detail::secondsToTimestampTicks(std::nan(""), kTimeBase), 0u);
  // About 6e307 ticks is still a finite double but far above the largest 64-bit integer.
  // Converting such a value is undefined in C++, so the range has to be tested before the cast;
  // the answer is 0 and not the largest value.
  EXPECT_EQ(detail::secondsToTimestampTicks(1e300, kTimeBase), 0u);
}

TEST(DaqTiming, DemodulatorPathsAndTriggerTypeNames) {
  EXPECT_EQ(detail::demodIndexFromPath("/dev1234/demods/3/sample"), 3u);
  // Only the sample leaf yields an index; the settings beside it are recognised by
  // isInternalDemodNode instead.
  EXPECT_EQ(detail::demodIndexFromPath("/dev1234/demods/3/rate"), std::nullopt);
  // The digits are well formed but exceed 64 bits, so there is no index, and none that has wrapped
  // round to a small number.
  EXPECT_EQ(detail::demodIndexFromPath("/dev1234/demods/99999999999999999999999/sample"), std::nullopt);
  EXPECT_EQ(detail::demodIndexFromPath("/dev1234/imps/0/sample"), std::nullopt);
  EXPECT_EQ(triggerTypeToString(0), "continuous");
  EXPECT_EQ(triggerTypeToString(9), "burst_trigger");
  // A number without a name is given as its digits, so the result can still be read in a message.
  EXPECT_EQ(triggerTypeToString(12), "12");
}

// The demodulator settings the module follows itself. Paths come from the server: a megabyte of digits or of
// repeated pieces is answered at once, with the meaning of "/dev[0-9]+/demods/[0-9]+/(rate|order|timeconstant)"
// matched against the whole path.
TEST(DaqTiming, InternalDemodulatorNodes) {
  const std::string mega(1 << 20, '7');
  std::string repeated;
  // Appends pieces of 13 characters until the length reaches a megabyte, giving a path that keeps
  // starting to match and then fails.
  while (repeated.size() < (1 << 20)) {
    repeated += "/dev1/demods/";
  }
  // The number is only matched and not converted, so a megabyte of digits is accepted here, while
  // demodIndexFromPath refuses one that is too large. The trailing newline is refused because the
  // whole path must match. Case counts too, unlike in the paths given to analysePathSignal.
  const std::pair<std::string, bool> cases[] = {
      {"/dev1234/demods/0/rate", true},
      {"/dev1/demods/15/order", true},
      {"/dev1/demods/3/timeconstant", true},
      {"/dev1/demods/3/sample", false},
      {"/dev1/demods/3/rates", false},
      {"/dev1/demods/3/rate/", false},
      {"/dev1/demods/3/x/rate", false},
      {"/dev1/demods//rate", false},
      {"/dev/demods/3/rate", false},
      {"/devx/demods/3/rate", false},
      {"/dev1/demods/-3/rate", false},
      {"dev1/demods/3/rate", false},
      {"/dev1/demods/3/rate\n", false},
      {"/DEV1/DEMODS/3/RATE", false},
      {"", false},
      {"/dev" + mega + "/demods/" + mega + "/rate", true},
      {"/dev" + mega + "x/demods/3/rate", false},
      {"/dev1/demods/3/" + mega, false},
      {repeated + "3/rate", false},
  };
  for (const auto& [path, internal] : cases) {
    // The path is cut to 80 characters in the message, as some cases are more than a megabyte
    // long.
    EXPECT_EQ(detail::isInternalDemodNode(path), internal) << path.substr(0, 80);
  }
}

}  // namespace
}  // namespace data_acquisition_module_test
}  // namespace oxmira
