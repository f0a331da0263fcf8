// The input buffer of the data acquisition module: buffering of subscribed data, the software trigger search,
// the completeness of frames, the limit of frames per pass, and the continuous triggers.

#include "modules/daq/input_buffer_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/common/event_allocator.h"
#include "logging/log_capture.h"
#include "logging/throttle.h"
#include "modules/daq/daq_module_signal_parser.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {
namespace input_buffer_handler_test {
namespace {

using detail::InputBufferHandler;
using detail::MetaDataReadyQueue;
using detail::ModuleData;
using detail::ModuleSettings;
using logging::testing::LogCapture;

constexpr const char* kDemod = "/dev1/demods/0/sample";
constexpr double kTimeBase = 1e-6;

// Demodulator samples every `step` ticks from `first` to `last`; x is 1 from `edge` on, else 0.
VxEventHolder demodSamples(uint64_t first, uint64_t last, uint64_t step, uint64_t edge, const char* path = kDemod) {
  static auto allocator = DynamicVxEventAllocator::create();
  std::vector<VXDemodSample> records;
  for (uint64_t t = first; t <= last; t += step) {
    VXDemodSample s{};
    s.timestamp = t;
    s.x = t >= edge ? 1.0 : 0.0;
    records.push_back(s);
  }
  std::vector<uint8_t> bytes(records.size() * sizeof(VXDemodSample));
  std::memcpy(bytes.data(), records.data(), bytes.size());
  return allocateFromRawData(*allocator, path, VX_VALUE_TYPE_DEMOD_SAMPLE, static_cast<uint32_t>(records.size()),
                             bytes);
}

class InputBufferTest : public ::testing::Test {
 protected:
  InputBufferTest() {
    subscribe(kDemod);
    TriggerSetting& t = settings.trigger;
    t.sourceNode = kDemod;
    t.source = 0;
    t.level = 0.5;
    t.gridMode = 4;
    t.gridCols = 8;
    t.delay = 0;
    t.duration = 80e-6;
  }
  void subscribe(const char* path) {
    PathSubscriptionInfo info(path);
    info.subscribeSignal("x", false).second.sigInfo = *detail::analysePathSignal(PathSignalPair(path, "x"));
    info.updatePathGlobals();
    subscriptions.emplace(path, info);
  }
  std::unique_ptr<InputBufferHandler> make(uint64_t type, double bufferSize = 0.001) {
    settings.trigger.type = type;
    data.bufferSize = bufferSize;
    return detail::makeInputBufferHandler(type, bufferSize, data.bufferCount, timeBase, settings, subscriptions,
                                          VX_API_LEVEL6);
  }
  // A continuous handler whose frames are ten samples of 10 ticks (one frame every 100 ticks), keeping every frame
  // when `keep`.
  std::unique_ptr<InputBufferHandler> continuousFrames(bool keep) {
    settings.trigger.duration = 100 * kTimeBase;
    settings.trigger.gridCols = 10;
    auto handler = make(0);
    handler->keepEveryFrame(keep);
    return handler;
  }
  // One pass once the buffer interval has passed.
  bool pass(InputBufferHandler& handler, uint64_t historyLength = 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return handler.processTriggers(historyLength, false, data, [this](uint64_t d) { data.minTimestampDelta = d; },
                                   {}, ready, nullptr);
  }

  ModuleSettings settings;
  ModuleData data;
  double timeBase = kTimeBase;
  detail::PathSubscriptions subscriptions;
  MetaDataReadyQueue ready;
};

TEST_F(InputBufferTest, AnEdgeMakesOneFrameOnTheSampleGridOnceItsBufferIsKept) {
  auto handler = make(1);
  const auto result = handler->storePollData(demodSamples(0, 1990, 10, 1000));
  EXPECT_TRUE(result.stored);
  ASSERT_NE(result.trigger, nullptr);
  ASSERT_EQ(handler->triggerTimes().size(), 1u);
  EXPECT_EQ(handler->newestCurrentTimeStamp(), 1990u);
  // The first pass learns the sample interval and rotates: the frame lies in the newest chunk still.
  EXPECT_TRUE(pass(*handler));
  EXPECT_EQ(data.minTimestampDelta, 10u);
  EXPECT_EQ(ready.size(), 0u);
  handler->storePollData(demodSamples(2000, 2990, 10, 0));
  EXPECT_TRUE(pass(*handler));
  auto frame = ready.pop();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(handler->triggerTimes().empty());
  EXPECT_EQ(frame->delta(), 10u);
  detail::NodeTrigMetaData& record = *frame->getNodesMap().at(kDemod);
  const uint64_t start = frame->triggerTime().timestamp;
  EXPECT_GE(start, 990u);
  EXPECT_LE(start, 1000u);
  for (size_t c = 0; c < 8; ++c) {
    EXPECT_EQ(record.getResampledBuffer()[0][c], 1.0) << c;
  }
}

TEST_F(InputBufferTest, DataOfUnsubscribedPathsIsNotBuffered) {
  auto handler = make(1);
  subscriptions.clear();
  EXPECT_FALSE(handler->storePollData(demodSamples(0, 100, 10, 50)).stored);
  // The trigger node is searched all the same.
  EXPECT_EQ(handler->triggerTimes().size(), 1u);
  EXPECT_EQ(handler->newestCurrentTimeStamp(), 1u);
  EXPECT_EQ(handler->oldestCurrentTimeStamp(), 1u);
}

TEST_F(InputBufferTest, CountsAndLimitsOfAPass) {
  auto handler = make(1);
  // Without buffered data no trigger is complete; without a time base nothing is counted but buffers rotate.
  handler->addManualTrigger();
  EXPECT_EQ(handler->calculateNumberOfTriggersToProcess(10).count, 0u);
  timeBase = 0;
  const auto none = handler->calculateNumberOfTriggersToProcess(10);
  EXPECT_TRUE(none.shiftBuffers);
  EXPECT_EQ(none.count, 0u);
  // The limit never falls below 5.
  EXPECT_EQ(handler->calculateMaxNumberOfTriggers(1), 5u);
  settings.trigger.gridRows = 4;
  EXPECT_EQ(handler->calculateMaxNumberOfTriggers(3), 12u);
  std::vector<TriggerTime> seven(7);
  for (uint64_t i = 0; i < 7; ++i) {
    seven[i].timestamp = 100 + i;
  }
  handler->popTriggerTime();
  handler->addTriggerTimes(seven);
  EXPECT_EQ(handler->applyLimitToNumberOfTriggers(7, 5), 5u);
  EXPECT_EQ(handler->triggerTimes().front().timestamp, 102u);
}

TEST_F(InputBufferTest, AFrameThatLacksDataDefersTheRotation) {
  auto handler = make(1);
  settings.trigger.duration = 1.5e-3;  // 1500 ticks, more than the 1000 buffered after the trigger
  handler->storePollData(demodSamples(0, 1990, 10, 1000));
  EXPECT_TRUE(pass(*handler));
  LogCapture capture;
  const auto todo = handler->calculateNumberOfTriggersToProcess(10);
  EXPECT_FALSE(todo.shiftBuffers);
  EXPECT_EQ(todo.count, 0u);
  EXPECT_NE(capture.text().find("Trigger is in front buffer but not enough samples to complete shot."),
            std::string::npos);
  // A node that lags behind the trigger holds the frame back too: its data ends before the frame starts.
  settings.trigger.duration = 80e-6;
  EXPECT_EQ(handler->calculateNumberOfTriggersToProcess(10).count, 1u);
  subscribe("/dev1/demods/1/sample");
  handler->storePollData(demodSamples(0, 500, 10, 0, "/dev1/demods/1/sample"));
  EXPECT_EQ(handler->calculateNumberOfTriggersToProcess(10).count, 0u);
  // A hardware trigger is counted without the completeness check.
  settings.trigger.type = 6;
  EXPECT_EQ(handler->calculateNumberOfTriggersToProcess(10).count, 1u);
}

// Once the buffers have rotated a chunk out, a trigger whose frame would begin in it is dropped with a
// throttled warning instead of cutting a frame of missing data.
TEST_F(InputBufferTest, TriggersBeforeTheOldestBufferedSampleAreDropped) {
  LogCapture capture;
  auto handler = make(1);
  for (uint64_t first = 0; first < 5000; first += 1000) {
    handler->storePollData(demodSamples(first, first + 990, 10, 100000));
    EXPECT_TRUE(pass(*handler));
  }
  while (ready.pop()) {
  }
  std::vector<TriggerTime> late(2);
  late[0].timestamp = 50;
  late[1].timestamp = 3500;
  handler->addTriggerTimes(late);
  // The warning is throttled per source position: an earlier test of the process may have just written it.
  logging::detail::LoggerThrottle::clear();
  handler->storePollData(demodSamples(5000, 5990, 10, 100000));
  EXPECT_TRUE(pass(*handler));
  while (auto frame = ready.pop()) {
    EXPECT_NE(frame->triggerTime().timestamp, 50u);
  }
  EXPECT_TRUE(handler->triggerTimes().empty() || handler->triggerTimes().front().timestamp == 3500u);
  EXPECT_NE(capture.text().find("Dropped 1 trigger events whose frames begin before the oldest recorded sample."),
            std::string::npos);
}

TEST_F(InputBufferTest, ContinuousTriggersKeepAtMostTwiceTheBuffersPending) {
  settings.trigger.duration = 0.1;
  settings.trigger.gridCols = 512;
  auto handler = make(0, 0.2);
  handler->storePollData(demodSamples(0, 1000, 100, 0));
  handler->addTriggers(0.2, 100);
  ASSERT_EQ(handler->triggerTimes().size(), 1u);
  // 0.1 s over 512 columns: 195 ticks a column, one frame every 99840 ticks, raised to 99900.
  std::vector<TriggerTime> more(6);
  handler->addTriggerTimes(more);
  handler->storePollData(demodSamples(1100, 101000, 100, 0));
  LogCapture capture;
  handler->addTriggers(0.2, 100);
  EXPECT_EQ(handler->triggerTimes().size(), 7u);
  EXPECT_EQ(handler->triggerTimes().back().timestamp, 1000u + 99900u);
  EXPECT_NE(capture.text().find("Dropped 1 continuous trigger(s). Too many pending triggers: 7 . Maximum is 6."),
            std::string::npos)
      << capture.text();
}

// A backlog read at once (the module fell behind, then takes what waited for it) turns the buffers as fast as
// it comes, not only when their time is up: every frame of it is cut whole, none dropped for the pending limit.
TEST_F(InputBufferTest, ABacklogReadAtOnceKeepsEveryContinuousFrame) {
  settings.trigger.duration = 0.1;
  settings.trigger.gridCols = 500;  // 200 ticks a column: a frame every 100000 ticks
  auto handler = make(0, 0.2);
  // One turn on the clock first, so that the buffers hold data before the backlog comes.
  handler->onChangeBufferSize(0.001);
  handler->storePollData(demodSamples(0, 9900, 100, 0));
  ASSERT_TRUE(pass(*handler));
  handler->onChangeBufferSize(0.2);
  LogCapture capture;
  // Two seconds of samples in events of 50 ms, each followed by the module loop's steps, all well within one
  // turn of the clock.
  for (uint64_t first = 10000; first < 2010000; first += 50000) {
    handler->storePollData(demodSamples(first, first + 49900, 100, first));
    handler->addTriggers(0.2, 100);
    handler->processTriggers(100, false, data, [this](uint64_t d) { data.minTimestampDelta = d; }, {}, ready,
                             nullptr);
  }
  EXPECT_EQ(capture.text().find("continuous trigger(s)"), std::string::npos) << capture.text();
  std::vector<uint64_t> starts;
  while (auto frame = ready.pop()) {
    starts.push_back(frame->triggerTime().timestamp);
    for (double x : frame->getNodesMap().at(kDemod)->getResampledBuffer()[0]) {
      ASSERT_EQ(x, 1.0) << "frame at " << starts.back();
    }
  }
  // All but the frames whose data lies in the two newest chunks are cut, one after the other.
  ASSERT_GE(starts.size(), 15u);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i] - starts[i - 1], 100000u) << i;
  }
}

// A stream that stalls and then brings its backlog in one event, as a data server that was stopped sends it: a
// live view drops frames to stay close to real time (its pending and per-pass limits, with their debug record),
// a recording that keeps every frame cuts each of them, one after the other, whole. The stall ends right after
// the last sample of a frame, or right after the first sample of a frame whose trigger is not made yet; after
// it, every pass may take at most five frames, and the live stream goes on.
class ContinuousStallTest : public InputBufferTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ContinuousStallTest, ARecordingKeepsEveryFrameOfABacklogAfterAStall) {
  const auto [keep, nextFrameBegun] = GetParam();
  auto handler = continuousFrames(keep);
  const auto step = [&] {
    handler->addTriggers(data.bufferSize, data.minTimestampDelta);
    return pass(*handler, 1);
  };
  for (uint64_t first = 0; first < 3000; first += 500) {
    handler->storePollData(demodSamples(first, first + 490, 10, 0));
    step();
  }
  ASSERT_FALSE(handler->triggerTimes().empty());
  const uint64_t next = handler->triggerTimes().back().timestamp + 100;
  const uint64_t stalled = nextFrameBegun ? next : next - 10;
  handler->storePollData(demodSamples(3000, stalled, 10, 0));
  step();
  LogCapture capture;
  for (int i = 0; i < 6; ++i) {
    step();
  }
  handler->storePollData(demodSamples(stalled + 10, next + 4000, 10, 0));
  step();
  // The live stream goes on behind the backlog, a sample a step.
  for (uint64_t t = next + 4010; t <= next + 4300; t += 10) {
    handler->storePollData(demodSamples(t, t, 10, 0));
    step();
  }
  std::vector<uint64_t> starts;
  while (auto frame = ready.pop()) {
    starts.push_back(frame->triggerTime().timestamp);
    detail::NodeTrigMetaData& record = *frame->getNodesMap().at(kDemod);
    for (size_t c = 0; keep && c < 10; ++c) {
      ASSERT_EQ(record.getResampledTS()[c], starts.back() + 10 * c) << "frame at " << starts.back();
    }
  }
  ASSERT_FALSE(starts.empty());
  const auto gap =
      std::adjacent_find(starts.begin(), starts.end(), [](uint64_t a, uint64_t b) { return b != a + 100; });
  if (keep) {
    EXPECT_EQ(gap, starts.end()) << "a hole after the frame at " << *gap << "\n" << capture.text();
    // Every frame of the backlog is cut.
    EXPECT_GE(starts.back(), next + 3900);
    EXPECT_EQ(capture.text().find("Dropped"), std::string::npos) << capture.text();
  } else {
    EXPECT_NE(gap, starts.end());
    EXPECT_NE(capture.text().find("continuous trigger(s). Too many pending triggers"), std::string::npos)
        << capture.text();
  }
}

INSTANTIATE_TEST_SUITE_P(LiveViewAndRecording, ContinuousStallTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Recording" : "LiveView") +
                                  (std::get<1>(info.param) ? "AfterTheNextFramesFirstSample" : "AfterAWholeFrame");
                         });

// The end of a recording cuts every frame it has samples of, the last one as far as they go (as a preview): the
// newest sample 1250 leaves frame 1190 seven samples, the newest sample 1290 is the only one of frame 1290, whose
// trigger the end makes.
class RecordingEndTest : public InputBufferTest,
                         public ::testing::WithParamInterface<std::pair<uint64_t, uint64_t>> {};

TEST_P(RecordingEndTest, TheEndOfARecordingCutsEveryFrameItHasSamplesOf) {
  const auto [newest, lastStart] = GetParam();
  auto handler = continuousFrames(true);
  handler->storePollData(demodSamples(0, 490, 10, 0));
  pass(*handler);
  handler->addTriggers(data.bufferSize, data.minTimestampDelta);
  ASSERT_EQ(handler->triggerTimes().size(), 1u);
  handler->storePollData(demodSamples(500, newest, 10, 0));
  handler->addTriggers(data.bufferSize, data.minTimestampDelta);
  EXPECT_EQ(handler->cutEveryPendingFrame(data, {}, ready, nullptr), (lastStart - 490) / 100 + 1);
  EXPECT_TRUE(handler->triggerTimes().empty());
  std::vector<uint64_t> starts;
  while (auto frame = ready.pop()) {
    const uint64_t start = frame->triggerTime().timestamp;
    detail::NodeTrigMetaData& record = *frame->getNodesMap().at(kDemod);
    const size_t filled = start == lastStart ? (newest - start) / 10 + 1 : 10;
    EXPECT_EQ(record.isPreview(), filled < 10) << start;
    for (size_t c = 0; c < 10; ++c) {
      EXPECT_EQ(record.getResampledTS()[c], c < filled ? start + 10 * c : 0) << start << " column " << c;
    }
    starts.push_back(start);
  }
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front(), 490u);
  EXPECT_EQ(starts.back(), lastStart);
}

INSTANTIATE_TEST_SUITE_P(NewestSamples, RecordingEndTest,
                         ::testing::Values(std::pair<uint64_t, uint64_t>{1250, 1190},
                                           std::pair<uint64_t, uint64_t>{1290, 1290}));

// The buffers grow at the front once the sample interval is known (the module lengthens them with the duration it
// then derives): the chunks added there hold no sample, so a recording turns them out without losing its first
// frame, and without waiting for them for good.
TEST_F(InputBufferTest, ARecordingGoesOnWholeOverBuffersThatGrewAtTheFront) {
  auto handler = continuousFrames(true);
  handler->storePollData(demodSamples(0, 490, 10, 0));
  pass(*handler);
  data.bufferCount = 4;
  handler->onChangeBufferCount(4);
  LogCapture capture;
  for (uint64_t first = 500; first < 5000; first += 500) {
    handler->addTriggers(data.bufferSize, data.minTimestampDelta);
    pass(*handler);
    handler->storePollData(demodSamples(first, first + 490, 10, 0));
  }
  std::vector<uint64_t> starts;
  while (auto frame = ready.pop()) {
    starts.push_back(frame->triggerTime().timestamp);
  }
  ASSERT_GE(starts.size(), 25u) << capture.text();
  EXPECT_EQ(starts.front(), 490u);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i], starts[i - 1] + 100) << i;
  }
  EXPECT_EQ(capture.text().find("missing from the recording"), std::string::npos) << capture.text();
}

// A recording that loses frames all the same (a trigger placed before the oldest buffered sample) says which
// samples are missing, as a warning.
TEST_F(InputBufferTest, ARecordingWarnsOfTheSpanOfFramesItCannotKeep) {
  auto handler = make(1);
  handler->keepEveryFrame(true);
  for (uint64_t first = 0; first < 5000; first += 1000) {
    handler->storePollData(demodSamples(first, first + 990, 10, 100000));
    EXPECT_TRUE(pass(*handler));
  }
  std::vector<TriggerTime> late(1);
  late[0].timestamp = 50;
  handler->addTriggerTimes(late);
  LogCapture capture;
  logging::detail::LoggerThrottle::clear();
  handler->storePollData(demodSamples(5000, 5990, 10, 100000));
  EXPECT_TRUE(pass(*handler));
  EXPECT_NE(capture.text().find("[warning] The samples from timestamp 50 to "), std::string::npos) << capture.text();
  EXPECT_NE(capture.text().find("are missing from the recording"), std::string::npos) << capture.text();
}

// One burst block as the vector decoder hands it on: a few samples of `path` and, unless `index` is negative,
// the block's trigger at `stamp`.
detail::KvtEventProcessor::ProcessResult burst(uint64_t stamp, int64_t index, uint64_t interval = 10,
                                               const char* path = kDemod) {
  detail::KvtEventProcessor::ProcessResult result;
  result.events.push_back(demodSamples(stamp, stamp + 30, 10, UINT64_MAX, path));
  if (index >= 0) {
    TriggerTime& t = result.trigger.emplace();
    t.timestamp = stamp;
    t.sourcePath = path;
    t.triggerIndex = static_cast<uint32_t>(index);
    t.sampleInterval = interval;
  }
  return result;
}

TEST_F(InputBufferTest, BurstTriggersPassTheHoldOffOrTravelAsIgnoredFrames) {
  settings.trigger.holdOffCount = 2;
  settings.trigger.holdOffTime = 1000 * kTimeBase;  // 1000 ticks
  auto handler = make(9);
  handler->onExecute();
  // Stamps of the triggers in order, and whether each is taken.
  const std::pair<uint64_t, bool> blocks[] = {
      {10000, true},   // the first after execute
      {10100, false},  // the count holds the next two off
      {10200, false},
      {10900, false},  // 900 ticks after the first: within the time
      {11100, true},   // 1100 ticks after it
      {11200, false},
  };
  for (const auto& [stamp, taken] : blocks) {
    const auto result = handler->storeKvtVxEvents(burst(stamp, 1));
    EXPECT_TRUE(result.stored);
    EXPECT_EQ(result.trigger, nullptr);
    ASSERT_FALSE(handler->triggerTimes().empty());
    EXPECT_EQ(handler->triggerTimes().back().timestamp, stamp);
    EXPECT_EQ(handler->triggerTimes().back().ignore, !taken) << stamp;
  }
  // Execute arms the hold-off again.
  handler->onExecute();
  handler->storeKvtVxEvents(burst(11300, 2));
  EXPECT_FALSE(handler->triggerTimes().back().ignore);
}

TEST_F(InputBufferTest, BurstBlocksReportTheSmallestIntervalAndMarkForeignTriggers) {
  subscribe("/dev1/demods/1/sample");
  auto handler = make(9);
  handler->onExecute();
  // A block without samples changes nothing.
  detail::KvtEventProcessor::ProcessResult empty;
  empty.trigger.emplace().timestamp = 5;
  const auto none = handler->storeKvtVxEvents(empty);
  EXPECT_FALSE(none.stored);
  EXPECT_FALSE(none.sampleInterval);
  EXPECT_TRUE(handler->triggerTimes().empty());

  EXPECT_EQ(handler->storeKvtVxEvents(burst(1000, 1, 40)).sampleInterval, 40u);
  EXPECT_EQ(handler->storeKvtVxEvents(burst(2000, 2, 20, "/dev1/demods/1/sample")).sampleInterval, 20u);
  // The other path's trigger is not the trigger node's: its frame is ignored.
  EXPECT_TRUE(handler->triggerTimes().back().ignore);
  // A block that repeated its index brings samples but no trigger.
  auto repeated = burst(3000, -1);
  repeated.duplicated = true;
  const auto stored = handler->storeKvtVxEvents(repeated);
  EXPECT_TRUE(stored.duplicated);
  EXPECT_EQ(stored.sampleInterval, 20u);
  EXPECT_EQ(handler->triggerTimes().size(), 2u);
  EXPECT_EQ(handler->currentTimeStampForNode(kDemod), 3030u);
}

}  // namespace
}  // namespace input_buffer_handler_test
}  // namespace oxmira
