// Compensation steps of the impedance module: the check of a measured trace against its reference, the watch
// over instrument settings between steps, and whole steps measured by the internal sweeper on the simulated
// PZ device of the loopback peer with a standard mounted, then uploaded, saved and loaded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/impedance/impedance_module.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using Complex = std::complex<double>;

// The condition is tested before the deadline, so one that already holds returns true at once,
// even with a limit of zero. The limit bounds only the polling: a call to `done` that blocks is
// not cut short. A timeout comes back as false, so the caller has to assert on the result.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test gets its own peer process and its own module, so device settings and mounted standards
// do not carry over between tests. Tests talk to the module through its nodes and to the simulated
// device through the text commands of `peer->ok`.
class ImpedanceStepPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"--front", "binmsg", "--sim", "--devices", "dev1234:PZ"});
    auto session =
        std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6));
    module = std::dynamic_pointer_cast<ImpedanceModule>(
        makeModule(CoreModuleType::ImpedanceModule, carrier, session, "", ""));
    // The cast gives null if the factory returns another type. A fatal failure here skips the test
    // body, but TearDown still runs.
    ASSERT_NE(module, nullptr);
    module->setTimings({20ms, 20ms, 500ms});
    set("device", std::string("dev1234"));
  }
  void TearDown() override {
    // The module is null when SetUp failed early. Several tests have already stopped it
    // themselves, so stop() has to bear a second call.
    if (module) module->stop();
  }
  // The overload picks the type of the node value. A bare `1` would be ambiguous between int64_t
  // and double, which is why integer settings are written as `int64_t{1}`.
  void set(const std::string& name, int64_t v) { module->set("impedanceModule/" + name, v); }
  void set(const std::string& name, double v) { module->set("impedanceModule/" + name, v); }
  void set(const std::string& name, const std::string& v) { module->set("impedanceModule/" + name, v); }
  int64_t getInt(const std::string& name) { return module->getInt("impedanceModule/" + name); }
  std::string message() { return module->getString("impedanceModule/message"); }
  // Sets a request and waits until the loop has completed or aborted it.
  void request(const std::string& name) {
    set(name, int64_t{1});
    // A node back at 0 says only that the step is over, not that it succeeded, so callers go on to
    // check the status or the message. The assertion leaves just this helper: after a timeout the
    // test carries on with its next line.
    ASSERT_TRUE(waitFor([&] { return getInt(name) == 0; })) << name;
  }
  // A short sweep: three points from 1 to 10 kHz.
  void shortSweep(int64_t mode) {
    set("mode", mode);
    set("freq/start", 1000.0);
    set("freq/stop", 10000.0);
    set("freq/samplecount", int64_t{3});
  }
  // The device paths set since `since` under `prefix`, in order.
  std::vector<std::pair<std::string, double>> setsOf(uint64_t since, const std::string& prefix) {
    std::vector<std::pair<std::string, double>> out;
    // `since` is a position in the peer's log. Callers take `peer->log().size()` before the action
    // they want to observe.
    for (const auto& s : peer->numericSets(since)) {
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      if (s.first.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }

  ExceptionCarrier carrier{16};
  // Members are destroyed in reverse order, so the module goes before the peer process it is
  // connected to and before the carrier it was made with.
  std::unique_ptr<testing::PeerProcess> peer;
  std::shared_ptr<ImpedanceModule> module;
};

// ---- the check of a measured trace ---------------------------------------------------------------

struct Measured {
  // The vectors run in parallel: index k in each of them belongs to the frequency `grid[k]`. The
  // builders below fill all four to the same length, with every flag zero.
  std::vector<double> grid, realz, imagz;
  std::vector<uint64_t> flags;
};

// R parallel C measured on `grid`.
Measured parallelRC(const std::vector<double>& grid, double r, double c) {
  Measured t{grid, {}, {}, std::vector<uint64_t>(grid.size(), 0)};
  for (const double f : grid) {
    // Z = R / (1 + j*2*pi*f*R*C). A capacitance makes the imaginary part negative, and C = 0
    // leaves the plain resistance at every frequency.
    const Complex z = r / Complex(1.0, 2 * std::numbers::pi * f * r * c);
    t.realz.push_back(z.real());
    t.imagz.push_back(z.imag());
  }
  return t;
}

// R in series with L.
Measured seriesRL(const std::vector<double>& grid, double r, double l) {
  Measured t{grid, {}, {}, std::vector<uint64_t>(grid.size(), 0)};
  for (const double f : grid) {
    t.realz.push_back(r);
    // The reactance grows with frequency while the real part stays at r: 1 uH gives about 0.31 ohm
    // at 50 kHz.
    t.imagz.push_back(2 * std::numbers::pi * f * l);
  }
  return t;
}

TEST_F(ImpedanceStepPeer, MeasuredTracesAreCheckedAgainstTheirReference) {
  const std::vector<double> grid = {500, 1000, 1500, 5000, 15000, 50000};
  // The meaning of `step` depends on `mode`: step 0 is the short in mode 7 but a load in mode 8.
  // `reference` holds the resistance first and the parallel capacitance second.
  struct Case {
    const char* name;
    uint32_t mode;
    int64_t step;
    Measured trace;
    std::pair<double, double> reference;
    bool twoTerminal;
    const char* error;  // empty: none
  };
  Measured underflow = parallelRC(grid, 2e6, 0);
  // Only the third point, at 1500 Hz, is flagged. The 2 Mohm trace is also far from its 1 kohm
  // reference, so the text expected below shows that the flag is reported ahead of the tolerance.
  underflow.flags[2] = 16777216;
  // The values bracket the limits. A short passes at 10.4 ohm and fails at 12, while in the
  // 2-terminal case it passes at 115 and fails at 116. A load 4.5 % off (2090 for 2000) passes;
  // one 7.5 % off (2150) fails, as does one 9 % low (3000 for 3300). The hint about a larger
  // resistor is expected with the 500 ohm reference but not with 2000 ohm.
  const std::vector<Case> cases = {
      {"short too big", 7, 0, seriesRL(grid, 12, 1e-6), {0, 0}, false, "Too big measurement value during calibration."},
      {"short fits", 7, 0, seriesRL(grid, 10.4, 1e-6), {0, 0}, false, ""},
      {"2T short of the internal mode", 16, 0, seriesRL(grid, 115, 0), {0, 0}, true, ""},
      {"2T short too big", 16, 0, seriesRL(grid, 116, 0), {0, 0}, true, "Too big measurement value during calibration."},
      {"small load off", 7, 2, parallelRC(grid, 540, 0), {500, 0}, false,
       "Measurement value out of tolerance. Try to use a calibration resistor > 1k&#8486;."},
      {"load off", 7, 2, parallelRC(grid, 2150, 0), {2000, 0}, false, "Measurement value out of tolerance. "},
      {"load fits", 7, 3, parallelRC(grid, 2090, 0), {2000, 0}, false, ""},
      {"LLL first load", 8, 0, parallelRC(grid, 3000, 0), {3300, 0}, false, "Measurement value out of tolerance. "},
      {"open too small", 7, 1, parallelRC(grid, 8e5, 1e-11), {1e18, 0}, false,
       "Too small measurement value during calibration."},
      {"underflow first", 7, 2, underflow, {1000, 0}, false,
       "Detected a voltage underflow indicating an open terminal on the DUT. Often observed if a 4T carrier is used "
       "for open calibration by mistake."},
      {"47 pF load is not checked", 7, 2, parallelRC(grid, 5000, 47e-12), {1000, 47e-12}, false, ""},
  };
  // Tests that reach into the module's calibration state directly stop the module first.
  module->stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages pile up across calls, and the checks below look at the first entry or at emptiness,
    // so each case has to start with an empty list.
    module->calibMessages().clear();
    module->setCurrentMode(c.mode);
    module->setCalibStep(c.step);
    module->setAppliedRanges(0.01F, 3.0F);
    const auto check = [&] {
      module->validateTrace(c.trace.grid, c.trace.realz, c.trace.imagz, c.reference, c.trace.flags, c.twoTerminal,
                            true);
    };
    if (*c.error == '\0') {
      EXPECT_NO_THROW(check());
    } else {
      try {
        check();
        // ADD_FAILURE records the failure without leaving the block, so the checks after it still
        // run for this case.
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        // The whole text is compared, including the trailing blank that "out of tolerance. " keeps
        // when no hint follows.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    // Without the reference check nothing throws.
    EXPECT_NO_THROW(module->validateTrace(c.trace.grid, c.trace.realz, c.trace.imagz, c.reference, c.trace.flags,
                                          c.twoTerminal, false));
    const auto& messages = module->calibMessages().messages;
    // Only the 47 pF case has a reference capacitance this large. Its trace is neither checked nor
    // reported, so the list stays empty; in the other cases an Info report comes first.
    if (c.reference.second >= 1e-11) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.front().first, detail::Info);
    }
  }
}

TEST_F(ImpedanceStepPeer, TraceReportsNameTheModelAndTheRanges) {
  module->stop();
  const std::vector<double> grid = {500, 1000, 5000, 15000};
  // The check is switched off, so the trace is only reported. The text is returned as a copy and
  // therefore survives the clear() of the next call, while at(0) throws if no report was written.
  const auto report = [&](uint32_t mode, const Measured& t, std::pair<double, double> ref, bool twoTerminal) {
    module->calibMessages().clear();
    module->setCurrentMode(mode);
    module->setCalibStep(0);
    module->setAppliedRanges(0.01F, 3.0F);
    module->validateTrace(t.grid, t.realz, t.imagz, ref, t.flags, twoTerminal, false);
    return module->calibMessages().messages.at(0).second;
  };
  // The 22 characters include the blank after the number, which pins the resistance to two
  // decimals.
  EXPECT_EQ(report(7, seriesRL(grid, 2, 1e-6), {0, 0}, false).substr(0, 22), "Measurement Rs = 2.00 ");
  const std::string plain = report(7, seriesRL(grid, 2, 2e-6), {0, 0}, false);
  EXPECT_NE(plain.find("Ls = 2.000 &#956;H"), std::string::npos) << plain;
  const std::string internal = report(16, seriesRL(grid, 2, 1e-6), {0, 0}, true);
  EXPECT_EQ(internal.substr(0, 18), "2T measurement Rs ");
  // The pair set by setAppliedRanges appears at the end of the report: 0.01 A as 10.00mA and 3 V
  // as 3.00V.
  EXPECT_TRUE(internal.ends_with(", (10.00mA / 3.00V).")) << internal;
  // No point below the corner: no resistance.
  const Measured high = seriesRL({3e6, 4e6}, 2, 0);
  EXPECT_EQ(report(7, high, {0, 0}, false).substr(0, 21), "Measurement Rs = NaN ");
}

TEST_F(ImpedanceStepPeer, TooSmallOpenIsDroppedFromTheCompensation) {
  module->stop();
  const std::vector<double> grid = {500, 1000, 5000, 15000};
  // An open of 3 pF costs the open step and the mode drops from 7 to 5, while 5 pF keeps it at 7.
  // 5 is 7 with bit 1 cleared, the same bit the open step adds to the status in the SOL test
  // below, where it goes from 1 to 3.
  for (const auto& [c, mode] : {std::pair{3e-12, 5U}, std::pair{5e-12, 7U}}) {
    module->calibMessages().clear();
    // The 3 pF pass changes this mode, so it has to be set again for each pass.
    module->calibTraces().header.mode = ImpedanceCalibModeSOL;
    module->setCurrentMode(ImpedanceCalibModeSOL);
    module->setCalibStep(1);
    const Measured t = parallelRC(grid, 1e9, c);
    // Dropping the step is not an error: the check is on and still nothing is thrown, in contrast
    // to the 800 kohm open of the table test, which fails its step.
    EXPECT_NO_THROW(module->validateTrace(t.grid, t.realz, t.imagz, {1e18, 0}, t.flags, false, true));
    EXPECT_EQ(module->calibTraces().header.mode, mode) << c;
    const auto& messages = module->calibMessages().messages;
    if (mode == 5U) {
      // The usual Info report comes first and the warning is added after it.
      ASSERT_EQ(messages.size(), 2U);
      EXPECT_EQ(messages[1].first, detail::Warning);
      EXPECT_EQ(messages[1].second.substr(0, 60), "The Open step of User Compensation will be ignored as Cp = 3");
    } else {
      EXPECT_EQ(messages.size(), 1U);
    }
  }
}

// ---- settings watched between steps ----------------------------------------------------------------

TEST_F(ImpedanceStepPeer, ChangedSettingsAreWrittenBackOrInvalidate) {
  getInt("status");  // the device is taken
  module->stop();
  // This takes the values that checkParamsChanged compares with, so it has to come before any
  // setting is altered.
  module->storeGlobalParams();
  EXPECT_FALSE(module->checkParamsChanged(true));
  EXPECT_FALSE(module->checkParamsChanged(false));
  EXPECT_TRUE(module->calibMessages().messages.empty());

  // Within the relative tolerance the cable length is unchanged.
  peer->ok("set /dev1234/system/impedance/calib/cablelength 1.0000000000001");
  // The difference is 1e-13 of the value.
  EXPECT_FALSE(module->checkParamsChanged(false));

  const uint64_t before = peer->log().size();
  peer->ok("set /dev1234/imps/0/current/inputselect 8");
  peer->ok("set /dev1234/system/impedance/calib/cablelength 2");
  peer->ok("set /dev1234/imps/0/voltage/invert 1");
  // An earlier message shows how the two outcomes treat the list: writing settings back adds to
  // it, while invalidating replaces it.
  module->calibMessages().add(detail::Info, "kept");
  // With `true` the changed settings are written back and the result is false, as nothing differs
  // any more. With `false` a difference is left in place, the compensation is invalidated and the
  // result is true.
  EXPECT_FALSE(module->checkParamsChanged(true));
  // A reference, so the checks after the second change see the list as it is by then.
  const auto& messages = module->calibMessages().messages;
  ASSERT_EQ(messages.size(), 2U);
  // The lines follow the module's own order (cable length, invert, input), not the order in which
  // the settings were changed above. The writes checked below come in the same order.
  EXPECT_EQ(messages[1].second,
            "Reseted following parameters as they were changed between compensation steps:"
            "\nPlease do not change the cable length during compensation."
            "\nPlease do not enable or disable voltage invert during compensation."
            "\nPlease do not change the current input during compensation.");
  const std::vector<std::pair<std::string, double>> restored = {
      {"/dev1234/system/impedance/calib/cablelength", 1.0},
      {"/dev1234/imps/0/voltage/invert", 0},
      {"/dev1234/imps/0/current/inputselect", 0}};
  // The comparison is exact. The three changes made through peer commands fall after the mark too,
  // yet they must not show up here: the list holds only what the module wrote.
  EXPECT_EQ(setsOf(before, "/dev1234/"), restored);
  EXPECT_FALSE(module->checkParamsChanged(false)) << "all written back";

  // A status other than zero is needed to see that invalidating clears it.
  module->setCalibStatus(3);
  peer->ok("set /dev1234/imps/0/mode 1");
  EXPECT_TRUE(module->checkParamsChanged(false));
  EXPECT_EQ(module->calibStatus(), 0U);
  // Both the "kept" entry and the report of the written-back settings are gone.
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].second,
            "Calibration data were invalidated as some settings changed during compensation."
            "\nPlease do not change 2T/4T mode during compensation.");
}

// ---- whole steps on the simulated device --------------------------------------------------------------

TEST_F(ImpedanceStepPeer, SolCompensationIsMeasuredUploadedAndSaved) {
  testing::TempDir dir;
  shortSweep(7);
  set("path", dir.path().string());
  set("filename", std::string("bench"));
  module->execute();

  // A step measures whatever is mounted at that moment, so the standard has to be in place before
  // the request.
  peer->ok("standard dev1234 short");
  const uint64_t before = peer->log().size();
  request("calibrate");
  EXPECT_EQ(getInt("status"), 1) << message();
  EXPECT_NE(message().find("Calibration step SHORT successfully finished."), std::string::npos) << message();
  // Ranges 1 and 2 reuse the short of range 0: one trace, measured with its ranges applied and the
  // amplitude limited for a short (0.9 * 100 ohm * 10 mA above the 0.3 V asked for); the amplitude comes back.
  const std::vector<std::pair<std::string, double>> applied = {{"/dev1234/currins/0/range", 0.01},
                                                               {"/dev1234/sigins/0/range", 3},
                                                               {"/dev1234/sigouts/0/amplitudes/1", 0.3},
                                                               {"/dev1234/sigouts/0/range", 0.3 / 0.9}};
  const auto shortSets = setsOf(before, "/dev1234/");
  // Other device paths may be set before the ranges are applied, so the comparison starts at the
  // first write to the current range and expects the four writes in a row from there.
  const auto first = std::find_if(shortSets.begin(), shortSets.end(),
                                  [&](const auto& set) { return set.first == applied[0].first; });
  ASSERT_LE(first + 4, shortSets.end());
  for (size_t i = 0; i < applied.size(); ++i) {
    EXPECT_EQ(first[i].first, applied[i].first);
    // The tolerance absorbs single-precision rounding: 0.01 held as a float is not exactly the
    // double 0.01. The last range is 0.3 / 0.9, about 0.333 V.
    EXPECT_NEAR(first[i].second, applied[i].second, 1e-5) << applied[i].first;
  }
  EXPECT_EQ(shortSets.back(), (std::pair<std::string, double>{"/dev1234/sigouts/0/amplitudes/1", 0.3}));

  peer->ok("standard dev1234 open");
  request("calibrate");
  // The status gathers one bit per finished step: 1 after the short, 3 with the open and 7 with
  // the load.
  EXPECT_EQ(getInt("status"), 3) << message();
  peer->ok("standard dev1234 1000 0");
  request("calibrate");
  EXPECT_EQ(getInt("status"), 7) << message();
  EXPECT_NE(message().find("Calibration step LOAD successfully finished."), std::string::npos) << message();
  EXPECT_EQ(occurrences(message(), "Measurement Rp = 1.00 k&#8486;, (target 1 k&#8486;), Cp = NaN"), 3U)
      << "each range measures its load";

  // Saving writes out the compensation held by the instrument, so the transfer has to come first.
  // The blob read from the peer afterwards is what the file is compared with.
  request("todevice");
  EXPECT_NE(message().find("Transfer to device succeeded."), std::string::npos) << message();
  const std::string blob = peer->ok("blob /dev1234/raw/impedance/calib/user/binarydata");
  ASSERT_GT(blob.size(), 20U);

  // The instrument serves its compensation in three blocks; the file holds them in order.
  logging::testing::LogCapture capture({}, logging::Severity::debug);
  request("save");
  // The number of blocks shows only in the log, so the capture is in place before the request is
  // made.
  EXPECT_NE(capture.text().find(" bytes in 3 blocks."), std::string::npos);
  EXPECT_EQ(message(), "Successfully saved user compensation as 'bench.cal'.");
  std::ifstream file(dir.path() / "bench.cal", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The hex digits are the last word of the peer's answer.
  const std::string hex = blob.substr(blob.rfind(' ') + 1);
  std::string savedHex;
  for (const uint8_t b : saved) {
    static const char* digits = "0123456789abcdef";
    // The high half of the byte comes first, so 0xa5 becomes "a5".
    savedHex += digits[b >> 4];
    savedHex += digits[b & 15];
  }
  EXPECT_EQ(savedHex, hex);

  module->stop();
  // Short, open and load data of every range: a short near 0 ohm, a load near 1 kohm.
  const auto& traces = module->calibTraces().traces;
  // There is one trace per range. The short was measured only once, but the loop finds short data
  // in all three, as ranges 1 and 2 carry that of range 0.
  ASSERT_EQ(traces.size(), 3U);
  for (size_t i = 0; i < traces.size(); ++i) {
    const auto& trace = traces[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(trace.frequency.front(), 1000);
    EXPECT_NEAR(trace.frequency.back(), 10000, 1e-6);
    EXPECT_NEAR(std::abs(trace.shortData[0]), 0, 1e-3);
    EXPECT_NEAR(trace.loadData[0].real(), 1000, 1);
    // An open looks like a small capacitance. At 1 kHz, a reactance beyond 1 Mohm means less than
    // about 159 pF.
    EXPECT_LT(trace.openData[0].imag(), -1e6);
  }
  // Drive amplitude over the measured current: 0.3 V over 1 V through 100 ohm and the standard.
  EXPECT_NEAR(traces[0].short2TData[0].real(), 30, 1e-6);
  EXPECT_NEAR(traces[0].load2TData[0].real(), 330, 1e-6);
}

// Mode 4 goes straight to the load, with no short or open mounted before it. The request ends
// although the step fails, so the failure has to be read from the status, which stays 0, and from
// the message.
TEST_F(ImpedanceStepPeer, AWrongLoadFailsTheStepWithTheCheckText) {
  shortSweep(4);
  module->execute();
  peer->ok("standard dev1234 1500 0");
  request("calibrate");
  EXPECT_EQ(getInt("status"), 0);
  EXPECT_NE(message().find("Calibration failed. Measurement value out of tolerance. "), std::string::npos) << message();
}

// A set while a step sweeps ends the step within one poll; run under the thread sanitizer too.
TEST_F(ImpedanceStepPeer, ASetDuringAStepInterruptsIt) {
  // shortSweep asks for three points. The count is raised after it so that the sweep lasts long
  // enough to be interrupted.
  shortSweep(1);
  set("freq/samplecount", int64_t{40});
  module->execute();
  peer->ok("standard dev1234 short");
  set("calibrate", int64_t{1});
  // Progress above zero shows that the sweep has begun; an earlier set could arrive before there
  // is anything to interrupt. The step is started with set(), since request() would wait for its
  // end.
  ASSERT_TRUE(waitFor([&] { return module->getDouble("impedanceModule/progress") > 0; }));
  // Reads from this thread run alongside the sweep, which gives the thread sanitizer concurrent
  // access to examine.
  for (int i = 0; i < 20; ++i) {
    getInt("status");
    message();
  }
  set("comment", std::string("while sweeping"));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return getInt("calibrate") == 0; }));
  // waitFor alone would accept up to 120 s, so the time to stop gets its own, tighter bound.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_NE(message().find("Calibration interrupted."), std::string::npos) << message();
  EXPECT_EQ(getInt("status"), 0);
}

TEST_F(ImpedanceStepPeer, AuxiliaryCurrentInputMeasuresOneTraceAndProgressStaysWithinTheWhole) {
  // The input is chosen before execute(), so the step already starts with it.
  peer->ok("set /dev1234/imps/0/current/inputselect 8");
  shortSweep(7);
  module->execute();
  peer->ok("standard dev1234 short");
  request("calibrate");
  EXPECT_EQ(getInt("status"), 1) << message();
  // Each measured trace leaves one such report, so counting the text counts the traces.
  EXPECT_EQ(occurrences(message(), "Measurement Rs"), 1U) << message();
  EXPECT_LE(module->getDouble("impedanceModule/progress"), 1.0);
}

// With 2-terminal mode on, the internal step switches to 4 terminals and stores what it then measures as
// 4-terminal data; the 2-terminal pass follows in 2-terminal mode, which is restored afterwards.
TEST_F(ImpedanceStepPeer, InternalStepOnPzMeasuresFourTerminalsThenTwo) {
  peer->ok("set /dev1234/imps/0/mode 1");
  shortSweep(16);
  set("freq/samplecount", int64_t{2});
  module->execute();
  peer->ok("standard dev1234 short");
  // The mark is taken after the test's own setup, so the list below covers only what the step does
  // to the mode.
  const uint64_t before = peer->log().size();
  request("calibrate");
  EXPECT_EQ(getInt("status"), 1) << message();
  const auto modes = setsOf(before, "/dev1234/imps/0/mode");
  // The entries are also addressed from the end, so the list has to be long enough before it is
  // indexed.
  ASSERT_GE(modes.size(), 3U);
  EXPECT_EQ(modes[0].second, 0);
  EXPECT_EQ(modes[modes.size() - 2].second, 1) << "2-terminal pass";
  EXPECT_EQ(modes.back().second, 0) << "restored";
  EXPECT_NE(message().find("4T measurement Rs"), std::string::npos) << message();
  EXPECT_NE(message().find("2T measurement Rs"), std::string::npos) << message();
  module->stop();
  // at(0) throws if no trace was stored, which fails the test instead of reading past the end.
  const auto& trace = module->calibTraces().traces.at(0);
  EXPECT_FALSE(std::isnan(trace.shortData[0].real())) << "the 4-terminal pass stored its data";
  EXPECT_FALSE(std::isnan(trace.short2TData[0].real()));
}

// Each request has just one thing wrong: first a name without a valid compensation, then a valid
// compensation without a name. The test therefore does not fix which of the two checks comes
// first.
TEST_F(ImpedanceStepPeer, SavingNeedsAValidCompensationAndAName) {
  testing::TempDir dir;
  set("path", dir.path().string());
  module->execute();
  set("filename", std::string("x"));
  request("save");
  EXPECT_EQ(message(), "No valid user compensation found.");
  // Validity is read from a node of the device, so it can be set here without measuring anything.
  peer->ok("set /dev1234/system/impedance/calib/user/valid 1");
  set("filename", std::string(""));
  request("save");
  EXPECT_EQ(message(), "Filename cannot be empty. Will not save user compensation.");
  // A refused save must not leave even an empty file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace oxmira
