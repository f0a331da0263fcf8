// The smaller pieces of the module framework: signal bookkeeping and helpers, chunk names, signal grids, the
// error handler, the complex PCHIP interpolator, the software-trigger base and the module documentation.

#include <gtest/gtest.h>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/chunk_name_generator.h"
#include "modules/common/core_trigger.h"
#include "modules/common/error_handler.h"
#include "modules/common/interpolator_pchip.h"
#include "modules/common/module_handover.h"
#include "modules/common/module_node_props.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_signals.h"
#include "modules/common/signal_grid.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/core_signal_grid.h"
#include "support/scoped_environment.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {
namespace {

using logging::testing::LogCapture;

// ---- signal bookkeeping ----

class FixedSignals : public ModuleSigInfo {
 public:
  explicit FixedSignals(uint64_t index) : index_(index) {}
  // Reports exactly one index, so the buffer list that PathSubscriptionInfo builds from several of
  // these can be predicted entry by entry.
  void appendSignals(std::vector<uint64_t>& indices) const override { indices.push_back(index_); }

 private:
  uint64_t index_;
};

TEST(ModuleSignals, SubscriberStates) {
  // The flag of subscribeSignal and unsubscribeSignal picks the side: false is the external
  // subscriber, true the internal one. The first member of the result tells whether the call
  // changed anything, so a repeated subscription from the same side gives false.
  PathSubscriptionInfo info("/dev1234/demods/0/sample");
  EXPECT_EQ(info.device, "dev1234");
  EXPECT_TRUE(info.subscribeSignal("r", false).first);
  EXPECT_FALSE(info.subscribeSignal("r", false).first);
  EXPECT_TRUE(info.subscribeSignal("r", true).first);
  // Both sides hold the signal now, which gives state 3. Dropping the external side alone must
  // leave the internal subscriber in place.
  EXPECT_EQ(info.signals.at("r").subscriberState, 3);
  EXPECT_TRUE(info.unsubscribeSignal("r", false).first);
  EXPECT_FALSE(info.signals.at("r").isExternal());
  EXPECT_TRUE(info.signals.at("r").hasSubscribers());
  EXPECT_TRUE(info.unsubscribeSignal("r", true).first);
  EXPECT_TRUE(info.isAllUnsubscribed());
  // The entry outlives its last subscriber: hasSignal still finds it, while a signal that was
  // never subscribed gives a null pointer in the next check.
  EXPECT_TRUE(info.hasSignal("r"));
  EXPECT_EQ(info.unsubscribeSignal("x", false).second, nullptr);
  // The leading slash is optional and the device keeps its case. A path whose first part names no
  // device yields an empty device.
  EXPECT_EQ(PathSubscriptionInfo("DEV8/x").device, "DEV8");
  EXPECT_EQ(PathSubscriptionInfo("/vx/about").device, "");
}

TEST(ModuleSignals, BufferIndices) {
  LogCapture log;
  PathSubscriptionInfo info("/dev1/demods/0/sample");
  // The second member refers to the stored entry, so this assignment lands in info. It has to
  // happen before updatePathGlobals, which gathers the indices from these objects.
  info.subscribeSignal("x", false).second.sigInfo = std::make_shared<FixedSignals>(3);
  info.subscribeSignal("y", true).second.sigInfo = std::make_shared<FixedSignals>(5);
  info.updatePathGlobals();
  EXPECT_TRUE(info.hasInternals());
  EXPECT_TRUE(info.hasExternals());
  EXPECT_EQ(info.bufferIndices().size(), 2u);
  // bufferIndex turns a signal index into a position in bufferIndices, and looking that position
  // up must lead back to 5. The order of the two entries is left open.
  EXPECT_EQ(info.bufferIndices()[info.bufferIndex(5)], 5u);
  // An index nobody registered falls back to position 0 and leaves a message in the log instead of
  // failing.
  EXPECT_EQ(info.bufferIndex(7), 0u);
  EXPECT_NE(log.text().find("Unknown signal index, using first registered signal."), std::string::npos);
}

TEST(ModuleSignals, Helpers) {
  // The arguments are frequency and sampling rate, and the result is rate / frequency: 1e6 / 1000
  // = 1000. A frequency of zero cannot be divided by and gives 1000 here; 1e5 / 1e6 = 0.1 is
  // raised to 1, so a period never has zero samples.
  EXPECT_EQ(getSamplesPerPeriod(0.0, 1e6), 1000u);
  EXPECT_EQ(getSamplesPerPeriod(1e6, 1e5), 1u);
  EXPECT_EQ(getSamplesPerPeriod(1000.0, 1e6), 1000u);
  // The limit is inclusive: 1e6 / 1000 = 1000 samples per period still pass, 1e6 / 2000 = 500 do
  // not.
  EXPECT_TRUE(allowsOnePeriod(1000.0, 1e6));
  EXPECT_FALSE(allowsOnePeriod(2000.0, 1e6));
  // The quotient of 1e306 does not fit into 64 bits. It must saturate, because converting an
  // out-of-range double to an integer is undefined behaviour.
  EXPECT_EQ(getSamplesPerPeriod(1e-6, 1e300), UINT64_MAX);
  // The step is n / 1000000 + 1 in integer division, so it changes from 1 to 2 at exactly one
  // million.
  EXPECT_EQ(useNthSamples(999999), 1u);
  EXPECT_EQ(useNthSamples(1000000), 2u);
  // Exactly one million samples are kept although useNthSamples already answers 2 for them. Above
  // that the count is divided by the step: 1000001 / 2 = 500000 and 2500000 / 3 = 833333, both
  // rounded down.
  EXPECT_EQ(getAdjustedNumberOfSamples(1000000), 1000000u);
  EXPECT_EQ(getAdjustedNumberOfSamples(1000001), 500000u);
  EXPECT_EQ(getAdjustedNumberOfSamples(2500000), 833333u);
  EXPECT_EQ(parseComplexSelector("Real"), ComplexSelector::None);
  EXPECT_EQ(parseComplexSelector("phase"), ComplexSelector::Phase);
  EXPECT_DOUBLE_EQ(selectComplex(ComplexSelector::Phase, -1.0, 0.0), M_PI);
  EXPECT_DOUBLE_EQ(selectComplex(ComplexSelector::Abs, 3.0, 4.0), 5.0);
  // Without a selector there is no value to return, and NaN marks that.
  EXPECT_TRUE(std::isnan(selectComplex(ComplexSelector::None, 1.0, 1.0)));
}

TEST(ModuleSignals, DemodIndexDigitsOfSamplePathsOnly) {
  // The index comes back as text, so the 23 digits of the second case neither overflow nor lose
  // their leading zeros. The rejected paths are near misses: a trailing slash or newline,
  // something in front, upper case, a sign, an empty index or an extra level.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/dev1234/demods/3/sample", "3"},
      {"/dev1/demods/00000000000000000000012/sample", "00000000000000000000012"},
      {"/dev1234/demods/3/sample/", std::nullopt},
      {"/dev1234/demods/3/sample\n", std::nullopt},
      {"x/dev1234/demods/3/sample", std::nullopt},
      {"/DEV1234/DEMODS/3/SAMPLE", std::nullopt},
      {"/dev1234/demods//sample", std::nullopt},
      {"/dev1234/demods/-1/sample", std::nullopt},
      {"/devx/demods/3/sample", std::nullopt},
      {"/dev1234/demods/3/rate", std::nullopt},
      {"/dev1234/demods/3/", std::nullopt},
      {"/dev1234/demods/3", std::nullopt},
      {"/dev1234/demods/3/x/sample", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, digits] : cases) {
    EXPECT_EQ(demodIndexDigits(path), digits) << path;
  }
}

// Server paths of a megabyte: answered at once, by a search linear in the path.
TEST(ModuleSignals, DemodNodePathsOfAMegabyte) {
  const std::string mega(1 << 20, '9');
  std::string repeated;
  // Each round adds 13 characters, so the loop stops after 80660 copies at 1048580 bytes. Every
  // copy looks like the start of a valid path, which would make a search that rescans the rest
  // from each of them quadratic.
  while (repeated.size() < (1 << 20)) {
    repeated += "/dev1/demods/";
  }
  const std::string longest = "/dev" + mega + "/demods/" + mega + "/sample";
  const auto parts = splitDemodNodePath(longest);
  // Must be an ASSERT, since the lines below dereference parts.
  ASSERT_TRUE(parts);
  // The device part holds only the digits behind "/dev", unlike PathSubscriptionInfo::device,
  // which keeps the whole "dev1234".
  EXPECT_EQ(parts->device.size(), mega.size());
  EXPECT_EQ(parts->index.size(), mega.size());
  EXPECT_EQ(parts->leaf, "sample");
  EXPECT_EQ(demodIndexDigits("/dev1/demods/" + mega + "/sample"), mega);
  for (const std::string& path : {"/dev" + mega + "x/demods/1/sample", "/dev1/demods/" + mega + "/" + mega + "/sample",
                                  repeated + "1/sample", "/dev1/demods/1/" + std::string(1 << 20, '/')}) {
    // The message is cut to 80 characters so that a failure does not print a megabyte.
    EXPECT_FALSE(splitDemodNodePath(path)) << path.substr(0, 80);
  }
}

// ---- chunk names ----

TEST(ChunkNameGenerator, NamesChangeWithTheKeyAndWrap) {
  ChunkNameGenerator generator;
  // Key 0 stands for no chunk name and does not use up a number: the first real key still gets
  // 000.
  EXPECT_EQ(generator.get(0), "");
  const std::string first = generator.get(1);
  // An unchanged key returns the stored name. A newly built one could differ in its time part.
  EXPECT_EQ(generator.get(1), first);
  // Three digits of counter, a space and 13 characters of time such as 12:34:56.7890 add up to 17.
  EXPECT_EQ(first.size(), 17u);
  EXPECT_TRUE(std::regex_match(first, std::regex("000 [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4}")));
  EXPECT_EQ(generator.get(2).substr(0, 3), "001");
  // Every new key advances the counter by one, so key k gets k - 1 up to 999 for key 1000. Key
  // 1001 wraps to 000, which makes 1002 and 1003 end up at 001 and 002.
  for (uint64_t key = 3; key <= 1001; ++key) generator.get(key);
  EXPECT_EQ(generator.get(1002).substr(0, 3), "001");
  EXPECT_EQ(generator.get(1003).substr(0, 3), "002");
}

// ---- signal grids ----

std::shared_ptr<VxData<CoreDouble>> signalNode(std::vector<std::vector<CoreDouble>> chunks) {
  auto node = std::make_shared<VxData<CoreDouble>>(true);
  node->setChunked(true);
  for (auto& data : chunks) {
    auto chunk = std::make_shared<VxData<CoreDouble>::Chunk>();
    // chunks was taken by value, so its vectors may be emptied here.
    chunk->data = std::move(data);
    node->pushBackChunk(chunk);
  }
  return node;
}

TEST(SignalGrid, OneGridPerDeviceIndexedByItsFirstSignal) {
  CoreNodeTree tree;
  // The two chunks of x have to be joined into one series. Its timestamps 10, 20, 30 become the
  // index of the device's grid, as x comes first in the tree.
  tree["/dev1/demods/0/sample.x"] = signalNode({{CoreDouble(10, 1.0), CoreDouble(20, 2.0)}, {CoreDouble(30, 3.0)}});
  tree["/dev1/demods/0/sample.y"] = signalNode({{CoreDouble(11, 4.0), CoreDouble(21, 5.0), CoreDouble(31, 6.0),
                                                  CoreDouble(41, 7.0)}});
  // Upper case in the device is folded: the grid is found under /dev2 below.
  tree["/DEV2/pids/0/stream/value"] = signalNode({{CoreDouble(5, 8.0)}});
  // This node belongs to no device and the one after it is not chunked. Neither may show up in the
  // results.
  tree["/vx/x"] = signalNode({{CoreDouble(1, 1.0)}});
  auto unchunked = signalNode({{CoreDouble(1, 1.0)}});
  unchunked->setChunked(false);
  tree["/dev1/unchunked"] = unchunked;

  const CoreNodeTree grids = detail::convertDaqModuleCoreNodeTreeToCoreSignalGrid(tree);
  ASSERT_EQ(grids.size(), 2u);
  auto dev1 = std::dynamic_pointer_cast<VxData<CoreSignalGrid>>(grids.at("/dev1/streamingdata"));
  ASSERT_TRUE(dev1);
  // A reference into the node's data, valid only as long as dev1 keeps the node alive.
  const CoreSignalGrid& grid = dev1->lastDataChunk().data.back();
  EXPECT_EQ(grid.index, (std::vector<uint64_t>{10, 20, 30}));
  // The grid's own timestamp is the last entry of its index.
  EXPECT_EQ(grid.timestamp, 30u);
  // Signal names are the path behind the device with slashes and dots turned into underscores.
  EXPECT_EQ(grid.signals.at("demods_0_sample_x"), (std::vector<double>{1, 2, 3}));
  // y keeps all four values although the index has three entries, so the length of a signal must
  // not be assumed to equal that of the index.
  EXPECT_EQ(grid.signals.at("demods_0_sample_y").size(), 4u);
  ASSERT_TRUE(grids.contains("/dev2/streamingdata"));
  auto dev2 = std::dynamic_pointer_cast<VxData<CoreSignalGrid>>(grids.at("/dev2/streamingdata"));
  EXPECT_EQ(dev2->lastDataChunk().data.back().signals.count("pids_0_stream_value"), 1u);

  const CoreNodeTree flat = detail::flattenDaqModuleCoreNodeTree(tree);
  // Three signals and one timestamp node for each of the two devices: 3 + 2 = 5.
  EXPECT_EQ(flat.size(), 5u);
  auto times = std::dynamic_pointer_cast<VxData<uint64_t>>(flat.at("/dev1/timestamp"));
  ASSERT_TRUE(times);
  EXPECT_EQ(times->lastDataChunk().data, (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(std::dynamic_pointer_cast<VxData<CoreDouble>>(flat.at("/dev1/demods/0/sample.y"))->lastDataChunk().data.size(),
            4u);
  EXPECT_EQ(tree.at("/dev1/demods/0/sample.x")->size(), 2u);  // the source is left alone
}

TEST(SignalGrid, EmptyResultsAndForeignNodeTypes) {
  CoreNodeTree tree;
  tree["/vx/x"] = signalNode({{CoreDouble(1, 1.0)}});
  EXPECT_TRUE(detail::convertDaqModuleCoreNodeTreeToCoreSignalGrid(tree).empty());
  EXPECT_TRUE(detail::flattenDaqModuleCoreNodeTree(tree).empty());
  // The node holds no chunk at all, so its type alone must cause the exception.
  auto integers = std::make_shared<VxData<CoreInteger>>(true);
  integers->setChunked(true);
  tree["/dev1/cnts/0/sample"] = integers;
  // Both functions have the same signature, which lets one loop run the same check on them.
  for (auto* convert : {&detail::convertDaqModuleCoreNodeTreeToCoreSignalGrid, &detail::flattenDaqModuleCoreNodeTree}) {
    try {
      convert(tree);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unexpected type in CoreNodeTree from DAQ module.");
    }
  }
}

// ---- error handler ----

TEST(ErrorHandler, LogRaiseOrIgnore) {
  LogCapture log;
  std::mutex valueMutex;
  ModuleParamMap params;
  // The constructor registers its parameters in params, so the lookups below work only after it.
  ErrorHandler handler(params, valueMutex, BehaviorOnError::Throw, logging::Severity::warning);
  auto throwOnError = std::dynamic_pointer_cast<ModuleParamInt>(params.at("/throwonerror"));
  auto errorText = std::dynamic_pointer_cast<ModuleParamString>(params.at("/errortext"));
  EXPECT_TRUE(errorText->isReadOnly());

  // copy_exception wraps the exception in a pointer without throwing it first.
  boost::exception_ptr cause = boost::copy_exception(VXAPIException("inner"));
  try {
    handler.handleError("Error saving settings", "disk full", cause);
    ADD_FAILURE();
  } catch (const VXAPIException& e) {
    // The thrown message joins text and detail with a colon, whereas /errortext receives the text
    // alone.
    EXPECT_STREQ(e.what(), "Error saving settings: disk full");
    EXPECT_NE(boost::get_error_info<boost::errinfo_nested_exception>(e), nullptr);
  }
  EXPECT_EQ(errorText->getString(), "Error saving settings");
  try {
    // A null cause is allowed: the exception is thrown without nested information.
    handler.handleError("plain", boost::exception_ptr());
    ADD_FAILURE();
  } catch (const VXAPIException& e) {
    EXPECT_EQ(boost::get_error_info<boost::errinfo_nested_exception>(e), nullptr);
  }

  // Value 0 logs the error instead of throwing it.
  throwOnError->set(int64_t{0});
  EXPECT_NO_THROW(handler.handleError("logged error", cause));
  EXPECT_NE(log.text().find("logged error"), std::string::npos);
  // Values are clamped to 0..2, so 5 becomes 2, which neither throws nor logs. The text is still
  // stored in /errortext, so the last error stays readable even when ignored.
  throwOnError->set(int64_t{5});
  EXPECT_EQ(throwOnError->getInt(), 2);
  EXPECT_NO_THROW(handler.handleError("ignored error", cause));
  EXPECT_EQ(log.text().find("ignored error"), std::string::npos);
  EXPECT_EQ(errorText->getString(), "ignored error");
  throwOnError->set(int64_t{-1});
  EXPECT_EQ(throwOnError->getInt(), 0);
}

// ---- PCHIP ----

using Pchip = InterpolatorComplexPchip<double, std::complex<double>>;
using C = std::complex<double>;

TEST(ComplexPchip, LinesAndTwoPointsAreReproduced) {
  Pchip line;
  const std::vector<double> x{0, 1, 2, 3};
  const std::vector<C> y{C(0, 0), C(1, 1), C(2, 2), C(3, 3)};
  // precalc fills the slopes and the coefficients read below. Four points make three intervals,
  // hence the loop to 3.
  line.precalc(x, y);
  for (const auto& s : line.slopes()) EXPECT_EQ(s, C(1, 1));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(line.quadCoeffs()[i], C(0, 0));
    EXPECT_EQ(line.cubicCoeffs()[i], C(0, 0));
  }
  // The index names the upper end of the interval: 1.5 lies between x[1] = 1 and x[2] = 2, so it
  // is 2.
  EXPECT_EQ(line.interpolateImpl(x, y, 2, 1.5), C(1.5, 1.5));

  Pchip two;
  const std::vector<double> x2{0, 1};
  const std::vector<C> y2{C(0, 0), C(2, 4)};
  // Two points work without precalc and are joined by a straight line: half of 2+4i is 1+2i.
  EXPECT_EQ(two.interpolateImpl(x2, y2, 1, 0.5), C(1, 2));
}

TEST(ComplexPchip, SlopeRules) {
  // With unit spacing the end estimate is (3 * d0 - d1) / 2 for the secants d0 and d1. For 0, 1,
  // 11 it is (3 - 10) / 2 = -3.5, against the sign of d0, so 0. For 0, 1, -9 it is 6.5, limited to
  // 3 * d0 = 3. For 0, 1, 0 it is 2 and stays.
  const struct {
    std::vector<double> y;
    C slope0;
    C slope1;
  } cases[] = {
      {{0, 1, 11}, C(0, 0), C(0, 0)},       // end estimate against delta[0]; interior computed below
      {{0, 1, -9}, C(3, 0), C(0, 0)},       // secants disagree: flat interior slope, end limited to 3
      {{0, 1, 0}, C(2, 0), C(0, 0)},        // turning point: flat interior slope, never infinite
      {{0, 0, 5}, C(0, 0), C(0, 0)},        // flat stretch
  };
  for (const auto& c : cases) {
    Pchip p;
    std::vector<C> y;
    for (double v : c.y) y.emplace_back(v, 0);
    p.precalc({0, 1, 2}, y);
    EXPECT_EQ(p.slopes()[0], c.slope0) << c.y[2];
    // The first row has two rising secants, so its interior slope is a weighted harmonic mean and
    // not the 0 in the table, which only fills the field there.
    if (c.y[2] != 11) {
      EXPECT_EQ(p.slopes()[1], c.slope1) << c.y[2];
    }
    // Secants of 1 and -1 would make the denominator of the harmonic mean zero, so the sign has to
    // be tested before dividing.
    for (const auto& s : p.slopes()) EXPECT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag()));
  }
  Pchip p;
  // Index 5 lies beyond the two points and must give NaN rather than read past the vectors.
  EXPECT_TRUE(std::isnan(p.interpolateImpl({0, 1}, {C(0, 0), C(1, 0)}, 5, 0.5).real()));
}

// ---- software-trigger base ----

TEST(TriggerBase, SignalIndicesAndHardwareMasks) {
  // Signals are numbered per kind of node, except that trigin1 gives 254 for both demods and
  // trigger streams.
  const struct {
    const char* node;
    size_t index;
  } indices[] = {{"/dev8/demods/0/sample.R", 2},         {"/dev8/demods/0/sample.frequency", 4},
                 {"/dev8/demods/0/sample.trigin1", 254}, {"/dev8/triggers/streams/0/sample.trigin1", 254},
                 {"/dev8/imps/0/sample.phasez", 3},      {"/dev8/auxins/0/sample.auxin1", 7},
                 {"/dev8/cnts/0/sample.value", 9},       {"/dev8/pids/0/stream/sample.error", 12}};
  for (const auto& c : indices) {
    EXPECT_EQ(signalIndexFromNode(PathSignalPair(c.node)), c.index) << c.node;
  }
  // The result is a bit mask, and the same signal name maps to different bits by node: trigin1 is
  // bit 2 (4) on demods but bit 0 (1) on trigger streams. The marker below is bit 17, 131072.
  EXPECT_EQ(hwTriggerIndexFromNode(PathSignalPair("/dev8/demods/0/sample.trigin1")), 4u);
  EXPECT_EQ(hwTriggerIndexFromNode(PathSignalPair("/dev8/triggers/streams/0/sample.trigin1")), 1u);
  EXPECT_EQ(hwTriggerIndexFromNode(PathSignalPair("/dev8/demods/0/sample.trigawgmarker4")), 131072u);
  EXPECT_EQ(hwTriggerIndexFromNode(PathSignalPair("/dev8/cnts/0/sample.triginhd8")), 128u);
  for (const char* bad : {"/dev8/auxins/0/sample.x", "/dev8/demods/0/samplex.x", "/dev8/foo/0/sample.x"}) {
    try {
      signalIndexFromNode(PathSignalPair(bad));
      ADD_FAILURE() << bad;
    } catch (const VXAPIException& e) {
      // The message quotes the path as it was passed in, followed by a full stop.
      EXPECT_EQ(std::string(e.what()), std::string("Illegal source path/signal for trigger: ") + bad + ".");
    }
  }
  EXPECT_THROW(hwTriggerIndexFromNode(PathSignalPair("/dev8/demods/0/sample.trigin9")), VXAPIException);
}

class ProbeTrigger : public vxTrigger {
 public:
  using vxTrigger::vxTrigger;
  // Puts the trigger into the state right after an event, without feeding samples: the hold-off
  // counter restarts at 0 and skip then counts the events passed over.
  void fire(uint64_t timestamp) {
    triggered = true;
    lastTriggerTimestamp = timestamp;
    holdOffCounter = 0;
  }
  void skip() { ++holdOffCounter; }
};

TEST(TriggerBase, GatingHoldOffAndLevelFinder) {
  // The triggers keep referring to the setting they were built with: changes made further down
  // take effect on trigger. The setting must therefore outlive them.
  TriggerSetting setting(0);
  setting.delay = -0.5;
  ProbeTrigger trigger(1e-6, setting);
  // The first call fixes the start of the gate. A delay of -0.5 s at 1e-6 s per tick is 500000
  // ticks, so the gate lasts from 1000 up to and including 501000. Once it has ended it stays
  // open, even for timestamp 0, so the order of these calls matters.
  EXPECT_TRUE(trigger.isInitialGating(1000));
  EXPECT_TRUE(trigger.isInitialGating(501000));
  EXPECT_FALSE(trigger.isInitialGating(501001));
  EXPECT_FALSE(trigger.isInitialGating(0));

  TriggerSetting noDelay(1);
  noDelay.delay = 0;
  ProbeTrigger ungated(1e-6, noDelay);
  EXPECT_FALSE(ungated.isInitialGating(5));

  setting.holdOffCount = 2;
  setting.holdOffTime = 0.001;
  // Before the first event there is nothing to hold off from.
  EXPECT_TRUE(trigger.isHoldOffFulfilled(0));
  trigger.fire(0);
  // Both conditions must hold. The time is long past, but no event has been skipped yet and two
  // are required.
  EXPECT_FALSE(trigger.isHoldOffFulfilled(1000000));
  trigger.skip();
  trigger.skip();
  EXPECT_TRUE(trigger.isHoldOffFulfilled(1000000));
  // 0.001 s is 1000 ticks, and exactly that much is not enough: the elapsed time has to exceed it.
  EXPECT_FALSE(trigger.isHoldOffFulfilled(1000));

  setting.findLevel = true;
  for (const uint64_t edge : {1u, 3u}) {
    setting.edge = edge;
    ProbeTrigger finder(1e-3, setting);
    // The signal jumps between -1 and 3, a span of 4 around the centre 1. The hysteresis is 10 %
    // of the span (0.4) for edge 1 and 20 % (0.8) for edge 3.
    for (uint64_t t = 0; t <= 102; ++t) finder.levelFinder(t, t % 2 == 0 ? -1.0 : 3.0);
    ASSERT_TRUE(finder.foundLevels());
    // Asking consumes the result: foundLevels is true once per search.
    EXPECT_FALSE(finder.foundLevels());
    EXPECT_DOUBLE_EQ(finder.getLevel(), 1.0);
    EXPECT_DOUBLE_EQ(finder.getHysteresis(), edge == 1 ? 0.4 : 0.8);
  }
  setting.type = 4;
  ProbeTrigger tracking(1e-3, setting);
  for (uint64_t t = 0; t <= 102; ++t) tracking.levelFinder(t, t % 2 == 0 ? -1.0 : 3.0);
  EXPECT_TRUE(tracking.foundLevels());
  // For type 4 the search also finishes, but the level stays 0 instead of moving to the centre 1.
  EXPECT_EQ(tracking.getLevel(), 0.0);

  setting.source = 9;
  // Source 9 is no demodulator signal, so there is no value to pick from the sample. Source 2 is
  // the magnitude, sqrt(9 + 16) = 5, matching index 2 of sample.R above.
  EXPECT_THROW(trigger.getDemodSampleValue(VXDemodSample{}), VXAPIException);
  setting.source = 2;
  VXDemodSample sample{};
  sample.x = 3;
  sample.y = 4;
  EXPECT_DOUBLE_EQ(trigger.getDemodSampleValue(sample), 5.0);
  setting.edge = 2;
  // With edge 2 only the falling hysteresis is set.
  setting.updateHysteresis(0.5);
  EXPECT_EQ(setting.risingHysteresis, 0.0);
  EXPECT_EQ(setting.fallingHysteresis, 0.5);
}

// ---- module documentation ----

ModuleNodeProps sweepProps(std::vector<std::string> paths, const std::string& name = "sweep") {
  std::vector<ModuleNodeProps::Node> nodes;
  // The listings below are expected in path order, whatever order a test passes its paths in.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) nodes.push_back({path, path == "/status" ? "Integer (64 bit)" : "Double", path == "/status"});
  return ModuleNodeProps(name, std::move(nodes));
}

// ---- request slots ----

// A request not served in time: a value request stays and is served later with its argument; a withdrawn one
// (a reader's tree) is gone, so the module thread never touches what its caller has left. An error of serving
// reaches the waiting caller.
TEST(AsymmetricLock, TimedOutRequestsAreKeptOrWithdrawn) {
  for (const OnTimeout onTimeout : {OnTimeout::KeepPending, OnTimeout::Withdraw}) {
    const bool keeps = onTimeout == OnTimeout::KeepPending;
    SCOPED_TRACE(keeps);
    int waits = 0;
    AsymmetricLock<int> lock("read", [&waits] { ++waits; }, onTimeout);
    // Nobody serves yet, so the request gives up after a millisecond and returns false. The wait
    // callback has run once by then.
    EXPECT_FALSE(lock.request(7, std::chrono::milliseconds(1)));
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(lock.pending(), keeps);
    std::vector<int> served;
    // serve does not call the function when nothing is pending, which is what leaves served empty
    // after a withdrawal.
    lock.serve([&served](int argument) { served.push_back(argument); });
    EXPECT_EQ(served, keeps ? std::vector<int>{7} : std::vector<int>{});
    EXPECT_FALSE(lock.pending());

    std::thread module([&lock] {
      // Serving before the request has arrived would do nothing, and the caller below would then
      // wait out its full minute.
      while (!lock.pending()) {
        std::this_thread::yield();
      }
      lock.serve([](int argument) {
        if (argument == 2) {
          throw std::runtime_error("refused");
        }
      });
    });
    // The exception is raised in the module thread but has to surface here. If it left the
    // thread's function, the program would terminate.
    EXPECT_THROW(lock.request(2, std::chrono::seconds(60)), std::runtime_error);
    // Needed before lock goes out of scope, because the thread holds a reference to it and a
    // joinable std::thread must not be destroyed.
    module.join();
    EXPECT_FALSE(lock.pending());
  }
}

TEST(ModuleNodeProps, Listing) {
  LogCapture log;
  const auto props = sweepProps({"/averaging/tc", "/device", "/start", "/raw/x"});
  using V = std::vector<std::string>;
  // The answer follows the form of the query, with or without the module name.
  EXPECT_EQ(props.listNodes("sweep/averaging/tc", 0), V{"sweep/averaging/tc"});
  EXPECT_EQ(props.listNodes("SWEEP/AVERAGING/TC", 0), V{});
  EXPECT_EQ(props.listNodes("/START", 0), V{"/START"});
  // Flag 0 stays on one level, so averaging/tc is missing here and appears only with flag 1 below.
  EXPECT_EQ(props.listNodes("sweep/*", 0), (V{"sweep/device", "sweep/start"}));
  EXPECT_EQ(props.listNodes("*", 0), (V{"/device", "/start"}));
  EXPECT_EQ(props.listNodes("sweep/*", 1), (V{"sweep/averaging/tc", "sweep/device", "sweep/start"}));
  EXPECT_EQ(props.listNodes("sweep", 0), V{});
  EXPECT_EQ(props.listNodes("sweep", 1), (V{"sweep/averaging/tc", "sweep/device", "sweep/start"}));
  // A hidden node is left out of wildcard and recursive listings, but its exact path still finds
  // it.
  EXPECT_EQ(props.listNodes("/raw/x", 0), V{"/raw/x"});
  EXPECT_EQ(props.listNodes("sweep/a.b*", 0), V{});
  EXPECT_NE(log.text().find("Invalid path expression in listNodes(). Returning empty node list."), std::string::npos);
  EXPECT_TRUE(ModuleNodeProps::isHiddenNode("/RAW/x"));
}

TEST(ModuleNodeProps, DescriptionsAndKeywordsOfTheStoredDocument) {
  const auto props = sweepProps({"/save/fileformat", "/status", "/start"}, "pllAdvisor");
  const std::string json = props.listNodesJson("/save/fileformat", 0);
  EXPECT_NE(json.find("\"Type\": \"Integer (enumerated)\""), std::string::npos) << json;
  // An option with a keyword is written as the quoted keyword, a colon and the description.
  // resolveKeywordValue uses that keyword to get back to the number 4.
  EXPECT_NE(json.find("\"4\": \"\\\"hdf5\\\": HDF5\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"Node\": \"\\/save\\/fileformat\""), std::string::npos) << json;
  const std::string status = props.listNodesJson("/status", 0);
  EXPECT_NE(status.find("\"Properties\": \"Read\""), std::string::npos);
  // The document has no description for this node, so the default text and the unit None appear.
  EXPECT_NE(status.find("\"Description\": \"[empty]\""), std::string::npos);
  EXPECT_NE(status.find("\"Unit\": \"None\""), std::string::npos);
  // No match still gives a valid, empty JSON object.
  EXPECT_EQ(props.listNodesJson("/nothing", 0), "{\n}\n");
  EXPECT_EQ(props.resolveKeywordValue("/save/fileformat", "hdf5"), 4);
  EXPECT_EQ(props.resolveKeywordValue("save/fileformat", "mat"), 0);
  // Keywords are case-sensitive, while the leading slash of the path is optional.
  EXPECT_EQ(props.resolveKeywordValue("/save/fileformat", "HDF5"), std::nullopt);
}

// A richer document through the rule directory setting: an indexed branch, units, options without keyword.
// The document is read once per process: true when the checks hold in a process that reads it first.
bool documentFromTheRuleDirectoryIsUsed() {
  // A random name keeps test processes running at the same time out of each other's folder.
  const auto folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("oxmira-mnp-%%%%%%%%");
  boost::filesystem::create_directories(folder);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it.
  std::ofstream((folder / "module_node_props.xml").string()) << R"XML(<?xml version="1.0"?>
<nodeProps>
  <defaultNodeRule match=".*"><desc lang="en">[empty]</desc><unit lang="en" unit="false"></unit></defaultNodeRule>
  <branchRule match="trigger">
    <branchRule match="trigger/([0-9]+)">
      <leafRule match="trigger/([0-9]+)/level"><desc lang="en">Level.</desc><unit lang="en" unit="true">Many</unit></leafRule>
    </branchRule>
  </branchRule>
  <branchRule match="multiDeviceSyncModule">
    <leafRule match="multiDeviceSyncModule/status">
      <desc lang="en">Status.</desc><unit lang="en" unit="false"></unit>
      <option value="-1"><desc lang="en">error</desc></option>
      <option value="0"><desc lang="en">idle</desc></option>
    </leafRule>
  </branchRule>
</nodeProps>
)XML";
  testing::ScopedEnvironment environment;
  // Has to be set before the first ModuleNodeProps needs the document, since a later change would
  // have no effect.
  environment.set("OXMIRA_NODE_PROPS_DIR", folder.string());
  std::vector<ModuleNodeProps::Node> trigger{{"/0/level", "Double", false}};
  // Rules match the path with the module name in front: /0/level becomes trigger/0/level.
  const ModuleNodeProps triggerProps("trigger", trigger);
  const std::string json = triggerProps.listNodesJson("/0/level", 0);
  const ModuleNodeProps sync("multiDeviceSyncModule", {{"/status", "Integer (64 bit)", true}});
  const std::string status = sync.listNodesJson("/status", 0);
  boost::filesystem::remove_all(folder);
  // Lets the output of the child process show what was produced when the checks fail.
  std::cerr << json << status;
  // The option texts here carry no quoted keyword, so "idle" must not resolve to a number, yet the
  // options are still listed with their values, negative ones included.
  return json.find("\"Unit\": \"Many\"") != std::string::npos &&
         sync.resolveKeywordValue("/status", "idle") == std::nullopt &&
         status.find("\"-1\": \"error\"") != std::string::npos;
}

// In a fresh process (threadsafe style): other tests of this program may have read the stored document.
TEST(ModuleNodeProps, ATestDocumentFromTheRuleDirectory) {
  // The threadsafe style starts the test program anew for the child instead of just forking, so
  // the document has not been read there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(documentFromTheRuleDirectoryIsUsed() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxmira
