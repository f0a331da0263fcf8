// The impedance module against the simulated devices of the loopback peer: its parameters and their
// callbacks, the calibration conditions of each family, and the run loop with the measurement, upload and
// file operations replaced by fakes that record what the loop asks of them.

#include "modules/impedance/impedance_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/sweeper.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace {

using logging::testing::LogCapture;

// Polls `done` on the calling thread about every 10 ms. The condition is evaluated before the
// clock is looked at, so it runs at least once even with a zero limit, and once more after the
// last sleep before the wait gives up. The limit is only an upper bound: a condition that holds
// early returns at once. The steady clock keeps the deadline independent of changes to the system
// time.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---- the open-reference tables ------------------------------------------------------------------

TEST(ImpedanceOpenReference, TablesHoldTheKnownEntriesOnTheInternalGrid) {
  // One grid point of both table pairs: the columns ending in 13 belong to the argument true of
  // openReferenceReal and openReferenceImag, the columns ending in 16 to false.
  struct Entry {
    size_t k;
    double real13, imag13, real16, imag16;
  };
  // Both ends and the middle are sampled, so a table shifted by one entry or cut short is noticed;
  // k = 200 is the last of 201 entries. The values are compared exactly, so a rounded table entry
  // fails.
  const std::vector<Entry> entries = {
      {0, 27798438.482721, -6172510269.605996, 98096604.616587, -5916279822.517369},
      {1, 26214154.262683, -5821822426.363943, 74480963.058932, -5582498263.20686},
      {2, 24720161.354355, -5491058731.712216, 54325299.430087, -5267514324.285945},
      {100, 243390.49966, -17926620.214892, 303254.898441, -17228657.970168},
      {199, 3496.861659, -56466.512887, 2161.076182, -55055.800473},
      {200, 3408.314895, -53241.559252, 2141.626623, -51916.413982},
  };
  // The sizes are asserted for all four tables first, because the loop below indexes up to 200
  // without a bounds check.
  for (const bool revision13 : {true, false}) {
    ASSERT_EQ(ImpedanceModule::openReferenceReal(revision13).size(), 201U);
    ASSERT_EQ(ImpedanceModule::openReferenceImag(revision13).size(), 201U);
  }
  for (const Entry& e : entries) {
    EXPECT_EQ(ImpedanceModule::openReferenceReal(true)[e.k], e.real13) << e.k;
    EXPECT_EQ(ImpedanceModule::openReferenceImag(true)[e.k], e.imag13) << e.k;
    EXPECT_EQ(ImpedanceModule::openReferenceReal(false)[e.k], e.real16) << e.k;
    EXPECT_EQ(ImpedanceModule::openReferenceImag(false)[e.k], e.imag16) << e.k;
  }
}

// Each tuple is mode, expected steps without the high-impedance load, expected steps with it.
// Modes 1 to 7 are returned as they are, and the extra load adds 8 only when bit 4 is set: 5
// becomes 13, while 3 stays 3. Modes 8 and 16 give 7 and 13 either way. Other values give 0, but
// bit 4 still brings in the 8: 12 and 0x80000007 give 8 with the extra load, 9 gives 0.
TEST(ImpedanceModuleSteps, ExpectedStepsOfEveryMode) {
  const std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> cases = {
      {0, 0, 0},  {1, 1, 1},  {2, 2, 2},  {3, 3, 3},  {4, 4, 12}, {5, 5, 13},    {6, 6, 14},
      {7, 7, 15}, {8, 7, 7},  {16, 13, 13}, {9, 0, 0}, {12, 0, 8}, {0x80000007, 0, 8}};
  for (const auto& [mode, without, with] : cases) {
    EXPECT_EQ(ImpedanceModule::expectedSteps(mode, false), without) << mode;
    EXPECT_EQ(ImpedanceModule::expectedSteps(mode, true), with) << mode;
  }
}

// ---- fakes of the operations ----------------------------------------------------------------------

// What the loop asked for, recorded on the module thread, read by the test under the mutex.
struct Journal {
  // Guards the four vectors below. Tests read `calls` through snapshot() while the module runs;
  // they read the other three directly, and only after module->stop().
  std::mutex mutex;
  std::vector<std::string> calls;
  // This vector and the next two get one entry per calibrate call, while `calls` also holds
  // validations, uploads and file operations. Their indices therefore do not line up with those of
  // `calls`.
  std::vector<size_t> traceCounts;
  std::vector<double> calibStops;
  std::vector<size_t> tracePoints;

  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  // Returns a copy made under the lock, so a test can compare it while the module thread goes on
  // appending.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Stands in for the instrument work and notes every call in the journal. The result switches are
// atomic because a test changes them between requests while the module thread reads them. With
// realFiles set, upload, save and load go on to the module's own operations, but calibrate and
// validateLoadValues stay faked.
class FakeOperations : public ImpedanceModule::Operations {
 public:
  explicit FakeOperations(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // Steps fill the data vector of their step in every trace, on the grid 1, 2 kHz.
  static void fillStep(ImpedanceModule& module, ImpedanceModule::CalibrationStep step) {
    // Step 0 goes to the short data, step 1 to the open data and every later step to the load
    // data. The value encodes where it came from: step 2 at index 1 writes {3, 1} at 2000 Hz,
    // which the upload test looks for in the blob. The frequency vector sets the number of points,
    // so the data vectors must be at least as long.
    for (auto& trace : module.calibTraces().traces) {
      auto* data = step == 0 ? &trace.shortData : step == 1 ? &trace.openData : &trace.loadData;
      for (size_t i = 0; i < trace.frequency.size(); ++i) {
        trace.frequency[i] = 1000.0 * static_cast<double>(i + 1);
        (*data)[i] = {static_cast<double>(step + 1), static_cast<double>(i)};
        trace.commonModeData[i] = {0, 0};
        trace.short2TData[i] = {0, 0};
        trace.load2TData[i] = {0, 0};
      }
    }
  }

  bool calibrate(ImpedanceModule& module, ImpedanceModule::CalibrationStep step,
                 const std::atomic<bool>& stop) override {
    {
      // The lock covers all four entries so that they belong to the same step, and it ends with
      // this block. Held through the wait below, it would block snapshot(), which the test polls
      // before it queues the set that ends the wait, and neither side would get on.
      std::lock_guard lock(journal_->mutex);
      journal_->calls.push_back("calibrate " + std::to_string(step));
      journal_->traceCounts.push_back(module.calibTraces().traces.size());
      journal_->calibStops.push_back(module.calibStop());
      // Without traces there is no first element to ask for its length, so 0 is noted.
      journal_->tracePoints.push_back(module.calibTraces().traces.empty()
                                          ? 0
                                          : module.calibTraces().traces[0].frequency.size());
    }
    // The wait ends only through `stop`, so a test that sets waitForStop has to queue a set
    // afterwards. The false result keeps the step out of the status.
    if (waitForStop) {
      // A long measurement: ends when a caller queues a set.
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      module.calibMessages().add(detail::Info, "Calibration interrupted.");
      return false;
    }
    // Progress and message are reported for a failing step too; only the data are left out when
    // calibrateResult is false.
    module.setCalibProgress(1.0);
    module.calibMessages().add(detail::Info, "measured");
    if (calibrateResult) fillStep(module, step);
    return calibrateResult;
  }
  bool toDevice(ImpedanceModule& module) override {
    journal_->add("toDevice");
    return realFiles ? real_->toDevice(module) : toDeviceResult.load();
  }
  bool saveToFile(ImpedanceModule& module) override {
    journal_->add("save");
    return realFiles ? real_->saveToFile(module) : true;
  }
  bool loadFromFile(ImpedanceModule& module) override {
    journal_->add("load");
    // The faked load reports failure. The loop still puts the request back to 0, which the test of
    // several requests set together relies on.
    return realFiles ? real_->loadFromFile(module) : false;
  }
  // Ignores realFiles: the module's own rules for load values run only in the tests that install
  // no fakes.
  bool validateLoadValues(ImpedanceModule& module) override {
    journal_->add("validate");
    if (!validateResult) module.calibMessages().add(detail::Info, "Load values R1 and R2 are too close to each other.");
    return validateResult;
  }

  std::atomic<bool> calibrateResult{true};
  std::atomic<bool> toDeviceResult{true};
  std::atomic<bool> validateResult{true};
  std::atomic<bool> waitForStop{false};
  // Upload and files through the module's own operations.
  std::atomic<bool> realFiles{false};

 private:
  // Shared with the fixture, so the recorded calls do not depend on how long the module keeps this
  // object.
  std::shared_ptr<Journal> journal_;
  std::unique_ptr<ImpedanceModule::Operations> real_ = ImpedanceModule::makeDeviceOperations();
};

// ---- the module on the simulated devices ----------------------------------------------------------

class ImpedanceModulePeer : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so the peer, its faults and its node values
  // start afresh and nothing set by one test reaches the next.
  void SetUp() override {
    peer = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
        "--front", "binmsg", "--sim", "--devices", "dev1234:PZ,dev5678:NX4,dev9012:RMDEN"});
    auto session =
        std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6));
    const auto made = makeModule(CoreModuleType::ImpedanceModule, carrier, session, "", "");
    // The cast gives null if the factory returns another kind of module. The fatal assertion then
    // skips the test body, but TearDown still runs, hence its null check.
    module = std::dynamic_pointer_cast<ImpedanceModule>(made);
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override {
    // Several tests have already called stop() to read the module's state, so it has to bear a
    // second call.
    if (module) module->stop();
  }
  // Fakes instead of the instrument work; set before the first request.
  FakeOperations& useFakes() {
    // The reference is taken before the move and stays valid after it, because moving the
    // unique_ptr leaves the object where it is. It may be used as long as the module holds on to
    // these operations.
    auto fakes = std::make_unique<FakeOperations>(journal);
    FakeOperations& ref = *fakes;
    module->setOperations(std::move(fakes));
    return ref;
  }
  // The three overloads add the module prefix. Numbers need an exact type at the call: a plain int
  // converts equally well to int64_t and double and would be ambiguous, which is why callers write
  // int64_t{1}.
  void set(const std::string& name, int64_t v) { module->set("impedanceModule/" + name, v); }
  void set(const std::string& name, double v) { module->set("impedanceModule/" + name, v); }
  void set(const std::string& name, const std::string& v) { module->set("impedanceModule/" + name, v); }
  int64_t getInt(const std::string& name) { return module->getInt("impedanceModule/" + name); }
  double getDouble(const std::string& name) { return module->getDouble("impedanceModule/" + name); }
  std::string getString(const std::string& name) { return module->getString("impedanceModule/" + name); }
  // Sets a request and waits until the loop has completed or aborted it.
  void request(const std::string& name) {
    set(name, int64_t{1});
    // The request returns to 0 on success and on abort alike, so the caller has to look at status
    // or message for the outcome. Every test calls execute() before its first request. The
    // assertion leaves only this helper: after a timeout the failure is recorded and the test body
    // goes on.
    ASSERT_TRUE(waitUntil([&] { return getInt(name) == 0; })) << name;
  }
  // The device paths set since `since`, in order (the module's own sets only; the sweeper sets nothing here).
  std::vector<std::pair<std::string, double>> sets(uint64_t since) { return peer->numericSets(since); }
  // The present length of the peer's log, used as the start position for sets(). Taken after
  // device and mode are selected, it keeps the writes of that preparation out of a comparison.
  uint64_t mark() { return peer->log().size(); }

  // Members are destroyed in reverse order, so the carrier given to makeModule and the peer behind
  // the session still exist when the fixture lets go of the module.
  ExceptionCarrier carrier{16};
  std::unique_ptr<testing::PeerProcess> peer;
  std::shared_ptr<ImpedanceModule> module;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

TEST_F(ImpedanceModulePeer, ParametersAndTheirDefaults) {
  const auto names = module->listNodes("impedanceModule", 0x2 | 0x1);
  // The count covers the whole parameter tree, so adding or removing a parameter has to be matched
  // here; the printed names show which one differs.
  EXPECT_EQ(names.size(), 29U) << ::testing::PrintToString(names);
  EXPECT_EQ(getInt("calibrate"), 0);
  EXPECT_EQ(getInt("freq/samplecount"), 201);
  EXPECT_EQ(getInt("validation"), 1);
  EXPECT_EQ(getDouble("loads/0/r"), 10);
  EXPECT_EQ(getDouble("loads/1/r"), 100000);
  EXPECT_EQ(getDouble("loads/2/r"), 1000);
  EXPECT_EQ(getDouble("loads/3/r"), 1000000);
  EXPECT_EQ(getDouble("loads/0/c"), 0);
  EXPECT_EQ(getDouble("loads/3/c"), 6.57e-15);
  EXPECT_NE(getString("path").find("setting"), std::string::npos);
  EXPECT_EQ(getString("message"), "");
  // Status and progress refuse a set from a caller with an exception, and so does the message
  // below; the module alone changes them.
  for (const char* readOnly : {"status", "progress"}) {
    EXPECT_THROW(set(readOnly, int64_t{3}), Exception) << readOnly;
  }
  EXPECT_THROW(set("message", std::string("x")), Exception);
}

// Runs without execute(): the results of the mode callback are read directly after the set, with
// no waiting.
TEST_F(ImpedanceModulePeer, ModeCallbackChoosesStepsAndReferenceCapacitances) {
  set("mode", int64_t{7});
  EXPECT_EQ(getInt("expectedstatus"), 7);
  EXPECT_EQ(getInt("step"), 0);
  set("highimpedanceload", int64_t{1});
  EXPECT_EQ(getInt("expectedstatus"), 15);
  EXPECT_EQ(getInt("step"), 0);
  EXPECT_EQ(getInt("status"), 0);
  set("highimpedanceload", int64_t{0});

  // The cases build on each other. The step moves to the lowest one the mode expects: 7 and 13
  // contain bit 1, giving step 0, and 2 gives step 1. Mode 0 expects nothing and leaves the step
  // alone, so its 1 is what mode 2 left behind.
  struct Case {
    int64_t mode;
    int64_t expected;
    int64_t step;
  };
  set("step", int64_t{2});
  for (const Case& c : {Case{8, 7, 0}, Case{16, 13, 0}, Case{2, 2, 1}, Case{0, 0, 1}}) {
    set("mode", c.mode);
    EXPECT_EQ(getInt("expectedstatus"), c.expected) << c.mode;
    EXPECT_EQ(getInt("step"), c.step) << c.mode;
  }

  set("mode", int64_t{7});
  set("mode", int64_t{16});
  // Mode 16 gives loads 1 to 3 the reference capacitance and load 0 none. Going back to mode 7
  // zeroes all four, including load 3, whose default is not zero.
  EXPECT_EQ(getDouble("loads/0/c"), 0);
  for (const char* load : {"loads/1/c", "loads/2/c", "loads/3/c"}) EXPECT_EQ(getDouble(load), 6.57e-15) << load;
  set("mode", int64_t{7});
  for (const char* load : {"loads/0/c", "loads/1/c", "loads/2/c", "loads/3/c"}) EXPECT_EQ(getDouble(load), 0) << load;
}

// Values outside the range are moved to the nearest limit, not refused: the step stays within 0 to
// 3, the sample count within 2 to 1500. The upper limit itself is accepted without a message.
TEST_F(ImpedanceModulePeer, StepAndSampleCountStayInTheirRanges) {
  set("step", int64_t{7});
  EXPECT_EQ(getInt("step"), 3);
  set("step", int64_t{-2});
  EXPECT_EQ(getInt("step"), 0);
  set("freq/samplecount", int64_t{1500});
  EXPECT_EQ(getInt("freq/samplecount"), 1500);
  EXPECT_EQ(getString("message"), "");
  set("freq/samplecount", int64_t{-5});
  EXPECT_EQ(getInt("freq/samplecount"), 2);
  set("freq/samplecount", int64_t{2000});
  EXPECT_EQ(getInt("freq/samplecount"), 1500);
  set("freq/samplecount", std::numeric_limits<int64_t>::max());
  // The limit has to be applied to the full 64-bit value. Narrowed to 32 bits first, this number
  // would become -1 and end up at 2.
  EXPECT_EQ(getInt("freq/samplecount"), 1500);
}

TEST_F(ImpedanceModulePeer, ConditionsOfThePzFamily) {
  set("device", std::string("dev1234"));
  EXPECT_EQ(getDouble("freq/start"), 80);
  EXPECT_EQ(getDouble("freq/stop"), 5e6) << "the simulated PZ reaches 5 MHz";
  // Selecting twice rebuilds, never appends.
  peer->ok("set /dev5678/features/devtype PZ");
  set("device", std::string("dev5678"));
  set("device", std::string("dev1234"));
  // The get is answered after the queued device selection, so the callback has finished by then.
  // stop() follows because the accessors below read the module's own state directly.
  getInt("status");
  module->stop();
  // The PZ conditions were built three times in this test; had they been appended, there would be
  // 108 ranges here.
  EXPECT_EQ(module->internalRanges().size(), 36U);
  EXPECT_EQ(module->userRanges().size(), 3U);
  EXPECT_EQ(module->userHighLoadRanges().size(), 6U);
  EXPECT_EQ(module->calibStop(), 5e6);
  EXPECT_EQ(module->calibPoints(), 201);
  EXPECT_EQ(module->maxFrequency(), 5e6);
  EXPECT_EQ(module->internalOpenR(), 1e14);
  // The sim's board revision is 1.4.
  EXPECT_EQ(module->internalOpenC(), 3.33e-13);
  ASSERT_EQ(module->internalOpenTable().size(), 201U);
  // Entry 100 of the table that openReferenceReal(false) and openReferenceImag(false) return,
  // joined into one complex number.
  EXPECT_EQ(module->internalOpenTable()[100], std::complex<double>(303254.898441, -17228657.970168));

  const auto& ranges = module->internalRanges();
  // Spot checks of the rule table: the current range outermost, rules and load steps as built.
  EXPECT_EQ(ranges[0].voltageRange, 3.0F);
  // Six voltage ranges follow each other within a current range, so the index is 6 * current +
  // voltage: 5 is the last voltage of the first current range, 6 the first of the second, and 35 =
  // 6 * 5 + 5 the last of all.
  EXPECT_EQ(ranges[5].voltageRange, 0.01F);
  EXPECT_EQ(ranges[6].currentRange, 0.001F);
  EXPECT_EQ(ranges[35].currentRange, 0.0000001F);
  // The lists hold indices of other ranges. For range 9, which is 6 * 1 + 3, the entry 10 is its
  // neighbour in the same current range, and 3 and 4 are these two in the current range before.
  // The load list of the next line goes the other way: 8, then 15 and 14 in the current range
  // after.
  EXPECT_EQ(ranges[9].shortRef4T, (std::vector<size_t>{10, 3, 4}));
  EXPECT_EQ(ranges[9].loadRef4T, (std::vector<size_t>{8, 15, 14}));
  EXPECT_EQ(ranges[18].loadStep2T, 3U);
  EXPECT_EQ(ranges[24].loadStep4T, 3U);
  EXPECT_EQ(ranges[31].loadRef2T, (std::vector<size_t>{30}));
  EXPECT_TRUE(ranges[33].openRef4T.empty());
  // Collects the ranges that measure their load directly in step 2 or step 3. No index is in both
  // lists, and together they cover 21 of the 36; the others depend on their references. Range 9 is
  // in neither, but its load references 8, 15 and 14 are all measured in step 2, so an edit to one
  // table has to be carried through to the other.
  std::vector<size_t> measuredStep2;
  std::vector<size_t> measuredStep3;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].isStepCalibrated4T(2)) measuredStep2.push_back(i);
    if (ranges[i].isStepCalibrated4T(3)) measuredStep3.push_back(i);
  }
  EXPECT_EQ(measuredStep2, (std::vector<size_t>{0, 1, 2, 6, 7, 8, 12, 13, 14, 15, 16, 17, 20, 22}));
  EXPECT_EQ(measuredStep3, (std::vector<size_t>{24, 25, 26, 27, 28, 29, 33}));
  const auto& high = module->userHighLoadRanges();
  EXPECT_EQ(high[4].loadStep4T, 3U);
  EXPECT_EQ(high[1].shortRef4T, (std::vector<size_t>{0}));
  EXPECT_TRUE(high[0].shortRef4T.empty());
}

// The revision picks capacitance and table together: 1.3b takes the table of the argument true,
// 1.4 and 2.0 that of false. 1.5 has a capacitance of its own and an empty table, and is also
// logged.
TEST_F(ImpedanceModulePeer, BoardRevisionChoosesTheOpenReference) {
  struct Case {
    const char* hex;  // the revision text as bytes
    double openC;
    double firstReal;
    size_t tableSize;
  };
  // "1.3b", "1.4", "2.0", "1.5"
  const std::vector<Case> cases = {{"312e3362", 3.09e-13, 27798438.482721, 201},
                                   {"312e34", 3.33e-13, 98096604.616587, 201},
                                   {"322e30", 3.33e-13, 98096604.616587, 201},
                                   {"312e35", 6.3e-14, 0, 0}};
  LogCapture capture({}, logging::Severity::debug);
  for (const Case& c : cases) {
    peer->ok(std::string("set /dev1234/system/boardrevisions/0 ") + c.hex);
    auto session =
        std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6));
    // Each case selects the device on a new module after the revision is set, so nothing remains
    // from the case before. TearDown stops only the fixture's module, so this one is stopped by
    // hand, before the first assertion that could leave the test.
    const auto fresh =
        std::dynamic_pointer_cast<ImpedanceModule>(makeModule(CoreModuleType::ImpedanceModule, carrier, session, "", ""));
    fresh->set("impedanceModule/device", std::string("dev1234"));
    fresh->getInt("impedanceModule/status");  // the set has been served
    fresh->stop();
    EXPECT_EQ(fresh->internalOpenC(), c.openC) << c.hex;
    ASSERT_EQ(fresh->internalOpenTable().size(), c.tableSize) << c.hex;
    // For 1.5 the table is empty and firstReal is only a filler, so element 0 must not be read.
    if (c.tableSize != 0) {
      EXPECT_EQ(fresh->internalOpenTable()[0].real(), c.firstReal) << c.hex;
    }
  }
  EXPECT_NE(capture.text().find("Found hardware version 1.5. This should not happen. Please report."),
            std::string::npos);
}

TEST_F(ImpedanceModulePeer, ConditionsOfTheNx4AndRmdFamilies) {
  LogCapture capture({}, logging::Severity::debug);
  set("device", std::string("dev5678"));
  EXPECT_EQ(getDouble("freq/start"), 1000);
  EXPECT_EQ(getDouble("freq/stop"), 1e8);
  set("device", std::string("dev9012"));
  getInt("status");
  module->stop();
  EXPECT_EQ(module->internalRanges().size(), 16U) << "the RMD device keeps what the NX4 built";
  EXPECT_EQ(module->userRanges().size(), 1U);
  EXPECT_TRUE(module->userHighLoadRanges().empty());
  EXPECT_EQ(module->userRanges()[0].currentInputRange, 1.0F);
  // The same pattern as for the PZ, with four ranges to a group: 14 refers to its neighbour 15
  // and, four lower, to 10 and 11. Range 2 refers to 1 and, four higher, to 6 and 5.
  EXPECT_EQ(module->internalRanges()[14].shortRef4T, (std::vector<size_t>{15, 10, 11}));
  EXPECT_EQ(module->internalRanges()[14].loadRef2T, (std::vector<size_t>{15, 10, 11}));
  EXPECT_EQ(module->internalRanges()[2].loadRef4T, (std::vector<size_t>{1, 6, 5}));
  EXPECT_TRUE(module->internalRanges()[2].shortRef4T.empty());
  EXPECT_EQ(module->internalOpenR(), 5e10);
  const auto lines = capture.lines();
  // The RMD device is selected once and two such lines are expected. The lines are taken after
  // stop(), so the count can no longer change.
  size_t rmd = 0;
  for (const auto& line : lines) {
    if (line.find("Impedance Analyzer not implemented for RMD device family") != std::string::npos) ++rmd;
  }
  EXPECT_EQ(rmd, 2U);
}

// Status updates follow a set only when the loop gets to them, so each change is awaited, not read
// at once.
TEST_F(ImpedanceModulePeer, SettingsChangesInvalidateAndExplain) {
  useFakes();
  set("device", std::string("dev1234"));
  set("mode", int64_t{7});
  module->execute();
  for (int step = 0; step < 3; ++step) request("calibrate");
  EXPECT_EQ(getInt("status"), 7);
  set("loads/2/r", 2000.0);
  // A new load value removes only the load step: 7 loses bit 4 and becomes 3, and short and open
  // stay usable.
  ASSERT_TRUE(waitUntil([&] { return getInt("status") == 3; }));
  set("freq/start", 100.0);
  // The frequency grid is common to all steps, so changing it drops every one of them.
  ASSERT_TRUE(waitUntil([&] { return getInt("status") == 0; }));
  EXPECT_EQ(getString("message"), "Calibration data were invalidated due to change in calibration settings.");
  set("freq/stop", 1e7);
  ASSERT_TRUE(waitUntil([&] { return getString("message").find("Please choose") != std::string::npos; }));
  const std::string invalidated = "Calibration data were invalidated due to change in calibration settings.";
  const std::string stop = "Please choose a stop frequency below 5 MHz.";
  // The invalidation is reported once only: the status was already 0 when the stop frequency
  // changed, so there was nothing left to drop.
  EXPECT_EQ(getString("message"), invalidated + "\n" + stop) << "messages gather until a request clears them";
  EXPECT_EQ(getDouble("freq/stop"), 1e7);
  set("freq/samplecount", int64_t{2000});
  ASSERT_TRUE(waitUntil([&] { return getString("message").find("Maximum") != std::string::npos; }));
  // The stop message appears a second time because changing the sample count brings up the
  // frequency limit again, and freq/stop still holds 1e7.
  EXPECT_EQ(getString("message"), invalidated + "\n" + stop + "\n" + stop +
                                      "\nMaximum 1500 points are allowed for the user compensation.");
  // The reset limits the sweep to the device while the parameter keeps its value.
  request("calibrate");
  module->stop();
  ASSERT_FALSE(journal->calibStops.empty());
  // The parameter holds 1e7, but the step was given the device's 5e6, along with the sample count
  // cut from 2000 to 1500.
  EXPECT_EQ(journal->calibStops.back(), 5e6);
  EXPECT_EQ(journal->tracePoints.back(), 1500U);
}

// Follows one compensation through its three steps, then starts it over twice: once by setting the
// step back to 0, once by switching on the high-impedance load.
TEST_F(ImpedanceModulePeer, StepsBuildUpTheStatusAndTheFirstStepResetsTheDevice) {
  useFakes();
  set("device", std::string("dev1234"));
  set("mode", int64_t{7});
  module->execute();
  const uint64_t before = mark();
  request("calibrate");
  EXPECT_EQ(getInt("status"), 1);
  EXPECT_EQ(getInt("step"), 1);
  EXPECT_EQ(getDouble("progress"), 1.0);
  EXPECT_EQ(getString("message"), "measured");
  // The first step: wiring read, unit enabled, user ranging, then the output enabled and the compensation
  // enables; after the step the output range and amplitude of demodulator 1 come back.
  const std::vector<std::pair<std::string, double>> expected = {
      {"/dev1234/imps/0/enable", 1},
      {"/dev1234/system/impedance/application", 0},
      {"/dev1234/imps/0/auto/inputrange", 1},
      {"/dev1234/imps/0/auto/bw", 0},
      {"/dev1234/sigouts/0/enables/1", 1},
      {"/dev1234/imps/0/calib/internal/enable", 1},
      {"/dev1234/imps/0/calib/user/enable", 0},
      {"/dev1234/sigouts/0/range", 1.5},
      {"/dev1234/sigouts/0/amplitudes/1", 0.3},
  };
  // Compares paths, values and order in one go, so an additional write of the first step fails as
  // well.
  EXPECT_EQ(sets(before), expected);
  request("calibrate");
  request("calibrate");
  EXPECT_EQ(getInt("status"), 7);
  EXPECT_EQ(getInt("step"), 2) << "nothing left to measure";
  // Measuring step 0 again while the status is 1 starts a new compensation.
  set("loads/1/r", 200000.0);
  set("loads/2/r", 2000.0);
  set("step", int64_t{0});
  request("calibrate");
  // The status is 1 again, not 7: measuring step 0 discards the open and load steps done before.
  EXPECT_EQ(getInt("status"), 1);
  set("highimpedanceload", int64_t{1});
  request("calibrate");
  module->stop();
  EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"validate", "calibrate 0", "validate", "calibrate 1",
                                                          "validate", "calibrate 2", "validate", "calibrate 0",
                                                          "validate", "calibrate 0"}));
  // Three traces, one for each user range, until the high-impedance load is on; then the six
  // ranges of the high-load table are used.
  EXPECT_EQ(journal->traceCounts, (std::vector<size_t>{3, 3, 3, 3, 6}));
  const auto& traces = module->calibTraces().traces;
  ASSERT_EQ(traces.size(), 6U);
  EXPECT_EQ(traces[0].openRC, (CalibTraces::Pair{1e18, 0}));
  // The load of a trace in this mode comes from loads/2/r, which was set to 2000, and not from
  // loads/1/r, which holds 200000.
  EXPECT_EQ(traces[0].loadRC, (CalibTraces::Pair{2000, 6.57e-15}));
  EXPECT_EQ(module->calibTraces().header.mode, ImpedanceCalibModeSOL);
  EXPECT_EQ(module->calibTraces().header.device, "dev1234");
  EXPECT_EQ(module->calibTraces().header.compDelay, (std::vector<double>{1.5e-9, 2.5e-9}));
  EXPECT_EQ(module->calibTraces().header.freqLimit4T.size(), 8U);
}

// The number of traces shows which range table the mode selected: 3 user ranges, 6 with the
// high-impedance load or 36 internal ones. Modes 3 and 8 use a single trace, and so does mode 7
// when the current input is 8.
TEST_F(ImpedanceModulePeer, TraceCountFollowsModeAndInputs) {
  useFakes();
  set("device", std::string("dev1234"));
  module->execute();
  struct Case {
    int64_t mode;
    int64_t high;
    int64_t currentInput;
    size_t traces;
  };
  for (const Case& c : {Case{3, 0, 0, 1}, Case{8, 0, 0, 1}, Case{7, 0, 8, 1}, Case{7, 1, 0, 6}, Case{16, 0, 0, 36},
                        Case{5, 0, 0, 3}}) {
    // Written for every case, so that the 8 of the third case does not carry over into the fourth.
    peer->ok("set /dev1234/imps/0/current/inputselect " + std::to_string(c.currentInput));
    set("mode", c.mode);
    set("highimpedanceload", c.high);
    request("calibrate");
  }
  module->stop();
  EXPECT_EQ(journal->traceCounts, (std::vector<size_t>{1, 1, 1, 6, 36, 3}));
  // Belongs to the last case, mode 5, so reordering the cases changes what is expected here.
  EXPECT_EQ(module->calibTraces().header.mode, ImpedanceCalibModeSL);
}

// Differs from the first step of a user compensation in three writes: the impedance mode is set to
// 0, the automatic input range is turned off instead of on, and the internal compensation is
// disabled.
TEST_F(ImpedanceModulePeer, InternalStepTurnsCompensationOffAndUsesTheInternalOpen) {
  useFakes();
  set("device", std::string("dev1234"));
  set("mode", int64_t{16});
  module->execute();
  const uint64_t before = mark();
  request("calibrate");
  const auto seen = sets(before);
  const std::vector<std::pair<std::string, double>> expected = {
      {"/dev1234/imps/0/enable", 1},
      {"/dev1234/system/impedance/application", 0},
      {"/dev1234/imps/0/mode", 0},
      {"/dev1234/imps/0/auto/inputrange", 0},
      {"/dev1234/imps/0/auto/bw", 0},
      {"/dev1234/sigouts/0/enables/1", 1},
      {"/dev1234/imps/0/calib/internal/enable", 0},
      {"/dev1234/imps/0/calib/user/enable", 0},
      {"/dev1234/sigouts/0/range", 1.5},
      {"/dev1234/sigouts/0/amplitudes/1", 0.3},
  };
  EXPECT_EQ(seen, expected);
  // Mode 16 expects 13 = 1 + 4 + 8. The open step, bit 2, is not part of it, so the step goes from
  // 0 straight to 2.
  EXPECT_EQ(getInt("step"), 2);
  module->stop();
  const auto& trace = module->calibTraces().traces.at(0);
  // The open reference is internalOpenR with the capacitance of board revision 1.4 plus 6.57e-15.
  // The comparison is exact, so the expected value is written as the same sum.
  EXPECT_EQ(trace.openRC, (CalibTraces::Pair{1e14, 3.33e-13 + 6.57e-15}));
  EXPECT_EQ(trace.open2TRC, trace.openRC);
  EXPECT_EQ(trace.shortRL, (CalibTraces::Pair{0, 0}));
  EXPECT_EQ(module->calibTraces().header.mode, ImpedanceCalibModeInternal);
}

// With an amplitude of 0 before the step, neither the output range nor the amplitude is written
// back, unlike the 1.5 and 0.3 in the lists of the other tests.
TEST_F(ImpedanceModulePeer, ZeroAmplitudeIsNotRestored) {
  useFakes();
  peer->ok("set /dev1234/sigouts/0/amplitudes/1 0");
  set("device", std::string("dev1234"));
  set("mode", int64_t{1});
  module->execute();
  const uint64_t before = mark();
  request("calibrate");
  for (const auto& [path, value] : sets(before)) {
    EXPECT_EQ(path.find("amplitudes"), std::string::npos) << path;
    EXPECT_NE(path, "/dev1234/sigouts/0/range");
  }
  // The loop above would also pass if nothing had been written, so the status confirms that the
  // step really ran.
  EXPECT_EQ(getInt("status"), 1);
}

TEST_F(ImpedanceModulePeer, FailedChecksAndIncompleteUploadsAbort) {
  auto& fakes = useFakes();
  LogCapture capture({}, logging::Severity::debug);
  set("device", std::string("dev1234"));
  set("mode", int64_t{7});
  module->execute();
  request("calibrate");
  request("calibrate");
  EXPECT_EQ(getInt("status"), 3);

  // A refused validation ends the request before the measurement: the journal has two validate
  // entries in a row and no calibrate between them.
  fakes.validateResult = false;
  request("calibrate");
  EXPECT_EQ(getInt("todevice"), 0);
  EXPECT_EQ(getInt("status"), 3);
  EXPECT_EQ(getString("message"), "Load values R1 and R2 are too close to each other.");
  fakes.validateResult = true;

  // Mode 7 needs status 7, but only short and open are done, so the upload is turned down before
  // the operation is called; the journal has no toDevice entry.
  request("todevice");
  EXPECT_NE(capture.text().find("Status 3, expected 7"), std::string::npos);

  // Here the operation does run and fails. Status and step stay as they were, so the same step can
  // be requested again.
  fakes.calibrateResult = false;
  request("calibrate");
  EXPECT_EQ(getInt("status"), 3) << "a failed step leaves the status";
  EXPECT_EQ(getInt("step"), 2);
  module->stop();
  EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"validate", "calibrate 0", "validate", "calibrate 1",
                                                          "validate", "validate", "calibrate 2"}));
}

// The loop serves calibrate, todevice, save and load in this order. The fake ignores `stop` while
// waitForStop is false, so the later sets cannot cut the measurement short. Mode 1 is complete
// after one step, which lets the upload follow directly.
TEST_F(ImpedanceModulePeer, RequestsSetTogetherAreServedInOrder) {
  useFakes();
  set("device", std::string("dev1234"));
  set("mode", int64_t{1});
  module->execute();
  set("calibrate", int64_t{1});
  set("todevice", int64_t{1});
  set("save", int64_t{1});
  set("load", int64_t{1});
  ASSERT_TRUE(waitUntil([&] {
    return getInt("calibrate") == 0 && getInt("todevice") == 0 && getInt("save") == 0 && getInt("load") == 0;
  }));
  EXPECT_EQ(journal->snapshot(),
            (std::vector<std::string>{"validate", "calibrate 0", "toDevice", "save", "load"}));
  EXPECT_EQ(getInt("status"), 1) << "an upload leaves the status";
  // As the status is kept, a second upload needs no new measurement.
  request("todevice");
  EXPECT_EQ(journal->snapshot().back(), "toDevice");
}

TEST_F(ImpedanceModulePeer, ASetStopsARunningStep) {
  auto& fakes = useFakes();
  fakes.waitForStop = true;
  set("device", std::string("dev1234"));
  set("mode", int64_t{7});
  module->execute();
  set("calibrate", int64_t{1});
  // The set has to arrive while the step is running, so the test first waits until the journal
  // shows that it has started.
  ASSERT_TRUE(waitUntil([&] { return !journal->snapshot().empty() && journal->snapshot().back() == "calibrate 0"; }));
  // Reads and sets of callers go on while the step runs; the set ends it.
  EXPECT_EQ(getInt("calibrate"), 1);
  set("comment", std::string("stop"));
  // Only a set ends the step; the get above left it running. The comment is stored although it
  // served to interrupt, and the status stays 0.
  ASSERT_TRUE(waitUntil([&] { return getInt("calibrate") == 0; }));
  EXPECT_EQ(getInt("status"), 0);
  EXPECT_EQ(getString("message"), "Calibration interrupted.");
  EXPECT_EQ(getString("comment"), "stop");
}

// The mode node is changed on the device itself, not through the module. While loads/2/r holds a
// default, it follows the terminal mode: 1000 in mode 0, 100000 in mode 1.
TEST_F(ImpedanceModulePeer, TwoTerminalModeSwapsTheDefaultLoad) {
  useFakes();
  set("device", std::string("dev1234"));
  set("mode", int64_t{7});
  module->execute();
  for (int step = 0; step < 3; ++step) request("calibrate");
  peer->ok("set /dev1234/imps/0/mode 1");
  ASSERT_TRUE(waitUntil([&] { return getDouble("loads/2/r") == 100000; }));
  // The exchanged value counts as a changed load, so the load step is dropped: 7 becomes 3.
  ASSERT_TRUE(waitUntil([&] { return getInt("status") == 3; }));
  peer->ok("set /dev1234/imps/0/mode 0");
  ASSERT_TRUE(waitUntil([&] { return getDouble("loads/2/r") == 1000; }));
  set("loads/2/r", 1234.0);
  peer->ok("set /dev1234/imps/0/mode 1");
  peer->ok("set /dev1234/imps/0/mode 0");
  peer->ok("set /dev1234/imps/0/mode 1");
  // A value that must stay the same offers no condition to wait for, so the loop gets a fixed time
  // to react. 1234 is not a default and has to survive the mode changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(getDouble("loads/2/r"), 1234);
}

// The blob a sink of the simulated device holds.
std::vector<uint8_t> sinkBlob(testing::PeerProcess& peer, const std::string& node) {
  // The hex digits follow the last space of the reply. A reply without a space makes rfind return
  // npos, and adding 1 wraps to 0, so the whole reply is taken; the prefix test below then returns
  // an empty vector. Callers read an empty result as no blob.
  const std::string reply = peer.ok("blob /dev1234/raw/impedance/calib/" + node + "/binarydata");
  const auto hexAt = reply.rfind(' ');
  const std::string hex = reply.substr(hexAt + 1);
  std::vector<uint8_t> out;
  if (reply.substr(0, 7) != "blob 0 ") return out;
  // Two digits make a byte. Writing the bound as i + 1 < size leaves out a lone last digit and
  // also holds for an empty string, where size - 1 would wrap around.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(ImpedanceModulePeer, ASolCompensationIsCompletedAndUploaded) {
  auto& fakes = useFakes();
  // Measurement and validation remain faked, so the uploaded data are the known values of
  // fillStep, while completing and uploading them is the module's own work.
  fakes.realFiles = true;
  set("device", std::string("dev1234"));
  set("mode", int64_t{7});
  set("freq/samplecount", int64_t{2});
  set("comment", std::string("fixture A"));
  module->execute();
  for (int step = 0; step < 3; ++step) request("calibrate");
  ASSERT_EQ(getInt("status"), 7);
  const uint64_t before = mark();
  LogCapture capture({}, logging::Severity::debug);
  request("todevice");
  EXPECT_EQ(getString("message"), "measured\nTransfer to device ...\nTransfer to device succeeded.");
  EXPECT_NE(capture.text().find("Not enough points (need 25pts/decade minimum)"), std::string::npos)
      << "a load compensation has its limit tables recomputed; two points are too few";
  EXPECT_EQ(getInt("status"), 7) << "an upload leaves the status";
  std::vector<std::string> enables;
  // Only paths and their order are kept; the values written are not compared.
  for (const auto& [path, value] : sets(before)) enables.push_back(path);
  EXPECT_EQ(enables, (std::vector<std::string>{"/dev1234/imps/0/enable", "/dev1234/imps/0/calib/internal/enable",
                                               "/dev1234/imps/0/calib/user/enable", "/dev1234/imps/0/auto/inputrange",
                                               "/dev1234/imps/0/auto/bw"}));
  const std::vector<uint8_t> first = sinkBlob(*peer, "user");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(sinkBlob(*peer, "internal").empty());
  CalibTraces uploaded;
  uploaded.parseCalibTraceBlob(first);
  EXPECT_EQ(uploaded.header.comment, "fixture A");
  EXPECT_EQ(uploaded.header.mode, ImpedanceCalibModeSOL);
  ASSERT_EQ(uploaded.traces.size(), 3U);
  // The three user ranges differ in current only; the voltage range is 3 for each.
  const std::vector<float> currents = {0.01F, 0.0001F, 0.000001F};
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(uploaded.traces[r].currentRanges, std::vector<float>{currents[r]}) << r;
    EXPECT_EQ(uploaded.traces[r].voltageRanges, std::vector<float>{3.0F}) << r;
    EXPECT_EQ(uploaded.traces[r].flags, r == 0 ? 0U : 0x30U) << "short and open copied from range 0";
    EXPECT_EQ(uploaded.traces[r].loadData[1], std::complex<double>(3, 1));
  }
  // A retry uploads the same blob (its time field aside).
  request("todevice");
  std::vector<uint8_t> second = sinkBlob(*peer, "user");
  ASSERT_EQ(second.size(), first.size());
  std::vector<uint8_t> a = first;
  // Blanks the 32 bytes from offset 40 in both blobs, since they differ between uploads. The
  // offsets follow the layout of the blob, so moving a field in front of them has to be matched
  // here.
  std::fill(a.begin() + 40, a.begin() + 72, 0);
  std::fill(second.begin() + 40, second.begin() + 72, 0);
  EXPECT_EQ(a, second);
}

// Mode 0 expects status 0, which is what the module has, so the request is not turned down as
// incomplete like the one at status 3 of 7; it ends with the message that there are no data.
TEST_F(ImpedanceModulePeer, UploadWithoutCompensationWarns) {
  auto& fakes = useFakes();
  fakes.realFiles = true;
  set("device", std::string("dev1234"));
  set("mode", int64_t{0});
  module->execute();
  request("todevice");
  EXPECT_EQ(getString("message"), "No calibration data available. Perform calibration first.");
  EXPECT_TRUE(sinkBlob(*peer, "user").empty());
}

TEST_F(ImpedanceModulePeer, LoadingFilesUploadsToTheNodeOfTheFilesMode) {
  auto& fakes = useFakes();
  fakes.realFiles = true;
  const testing::TempDir folder;
  // Writes a complete file with one range and two points. Only the mode differs between the files,
  // and the test does not set the module's own mode, so the node chosen must come from the file.
  const auto writeFile = [&](const std::string& name, ImpedanceCalibMode mode) {
    CalibTraces set;
    set.header.mode = mode;
    set.header.device = "dev1234";
    set.writeDefaultFreqLimitsMinimumCurrentRange();
    CalibTraces::CalibTrace trace("", 2);
    trace.frequency = {1000, 2000};
    trace.voltageRanges = {3};
    trace.currentRanges = {0.01F};
    trace.loadData = {{1, 2}, {3, 4}};
    set.traces.push_back(trace);
    std::vector<uint8_t> text;
    set.calibTracesToJson(text);
    std::ofstream(folder.file(name), std::ios::binary).write(reinterpret_cast<const char*>(text.data()),
                                                             static_cast<std::streamsize>(text.size()));
  };
  writeFile("user.cal", ImpedanceCalibModeSOL);
  writeFile("internal.cal", ImpedanceCalibModeInternal);
  // The two failing files take different ways: this one has a header value that is refused, and
  // the reason is added to the message. The next one has an empty header and gets the general
  // advice alone.
  std::ofstream(folder.file("broken.cal")) << R"({"HEADER": {"CURRENTINPUT": "AUXIN7"}})";
  std::ofstream(folder.file("empty.cal")) << R"({"HEADER": {}})";
  // Opening a pipe for reading normally blocks until a writer appears, and there is none here. The
  // kind of file has to be found out before opening, or the request would hang until its wait runs
  // out.
  ASSERT_EQ(::mkfifo(folder.file("pipe.cal").c_str(), 0600), 0);
  set("device", std::string("dev1234"));
  set("path", folder.string());
  module->execute();

  set("filename", std::string("user"));
  uint64_t before = mark();
  request("load");
  EXPECT_EQ(getString("message"), "Successfully loaded user compensation 'user.cal'.");
  // Storing has to be the last write, after the data have been transferred.
  EXPECT_EQ(sets(before).back(), (std::pair<std::string, double>{"/dev1234/system/impedance/calib/internal/store", 1}));
  CalibTraces uploaded;
  uploaded.parseCalibTraceBlob(sinkBlob(*peer, "user"));
  ASSERT_EQ(uploaded.traces.size(), 1U);
  EXPECT_EQ(uploaded.traces[0].loadData[1], std::complex<double>(3, 4));

  set("filename", std::string("internal"));
  request("load");
  EXPECT_FALSE(sinkBlob(*peer, "internal").empty()) << "the file's own mode chooses the node";

  struct Case {
    std::string filename;
    std::string message;
  };
  const std::string advice = "'. \nPlease make sure you are using an original compensation file.";
  for (const Case& c : {Case{"", "Please choose a file to load a user compensation."},
                        Case{"missing", "File 'missing.cal' does not exist."},
                        Case{"broken", "Failed to load user compensation 'broken.cal" + advice +
                                           " Invalid input type for current input."},
                        Case{"empty", "Failed to load user compensation 'empty.cal" + advice},
                        Case{"pipe", "Cannot open file 'pipe.cal': it is a pipe, not a file"}}) {
    set("filename", c.filename);
    // Marked anew for each case, so the store of an earlier successful load is not counted against
    // a failing one.
    before = mark();
    request("load");
    EXPECT_EQ(getString("message"), c.message) << c.filename;
    for (const auto& [path, value] : sets(before)) EXPECT_EQ(path.find("store"), std::string::npos) << c.filename;
  }
  // A name that tries to leave the folder is made safe: only the folder's own file is read.
  set("filename", std::string("../user"));
  request("load");
  EXPECT_EQ(getString("message"), "Successfully loaded user compensation 'user.cal'.");
}

// No fakes here, so the module's own validation decides and accepted values start a real step.
// Short timings and a grid of two points keep that step brief.
TEST_F(ImpedanceModulePeer, LoadValuesAreCheckedBeforeAStep) {
  set("device", std::string("dev1234"));
  // Accepted loads start a step: a short one.
  module->setTimings({std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(500)});
  set("freq/start", 1000.0);
  set("freq/stop", 2000.0);
  set("freq/samplecount", int64_t{2});
  module->execute();
  struct Case {
    int64_t mode;
    int64_t high;
    std::vector<std::pair<std::string, double>> loads;
    std::string message;  // empty: accepted (the step then starts)
  };
  const std::string tooSmall = "Second load is too small. Please use a resistor >= 100k&#8486; for second load.";
  // The limits are approached from the wrong side: 0.05 is below 0.1, and 2e8 is above 1e8. The
  // third case breaks two rules and expects both messages, so validation goes on after the first
  // finding. 10 and 20 are too close as plain resistors but pass once the first has a capacitance
  // of 2e-10. The 50000 of the fourth load counts only with the high-impedance load on.
  const std::vector<Case> cases = {
      {8, 0, {{"loads/0/r", 10}, {"loads/1/r", 100}, {"loads/2/r", 100000}}, ""},
      {8, 0, {{"loads/0/r", 0.05}, {"loads/1/r", 100}, {"loads/2/r", 100000}},
       "Load R1 is too close to the Short. Please set it above 100m&#8486;."},
      {8, 0, {{"loads/0/r", 10}, {"loads/1/r", 20}, {"loads/2/r", 2e8}},
       "Load R3 is too close to the Open. Please set it below 100M&#8486;.\nLoad values R1 and R2 are too close to "
       "each other."},
      {8, 0, {{"loads/0/r", 10}, {"loads/1/r", 20}, {"loads/0/c", 2e-10}}, ""},
      {5, 1, {{"loads/3/r", 50000}}, tooSmall},
      {5, 0, {{"loads/3/r", 50000}}, ""},
  };
  for (const Case& c : cases) {
    set("mode", c.mode);
    set("highimpedanceload", c.high);
    for (const auto& [name, value] : c.loads) set(name, value);
    request("calibrate");
    const std::string message = getString("message");
    if (c.message.empty()) {
      // rfind with position 0 matches only at the start of the text, so this asks whether the
      // message begins with the prefix; what the step reports after that is left open.
      EXPECT_EQ(message.rfind("Started calibration step ", 0), 0U) << c.mode << " " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.mode;
    }
    // Takes the capacitance back, since a value left on a load would affect how the following
    // cases are judged.
    for (const auto& [name, value] : c.loads) {
      if (name.ends_with("/c")) set(name, 0.0);
    }
  }
}

TEST_F(ImpedanceModulePeer, DeviceAccessFailuresReachTheCaller) {
  peer->ok("fault any path=/dev1234/system/properties/maxfreq error=0x8001");
  // Selecting a device reads its maximum frequency, and that read fails here. The exception may
  // come out of the set or out of the get after it, so both are inside the statement.
  EXPECT_THROW(
      {
        set("device", std::string("dev1234"));
        getInt("status");
      },
      Exception);
}

}  // namespace
}  // namespace oxmira
