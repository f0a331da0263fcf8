// The frame records of the data acquisition road and the two queues between the module thread and the FFT
// worker; and the choice of the software trigger for the trigger node's data.

#include "modules/daq/meta_data_queues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <typeinfo>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/software_triggers.h"
#include "modules/daq/trigger_factory.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/core_trigger_sample.h"
#include "support/exception_message.h"

namespace oxmira {
namespace meta_data_queues_test {
namespace {

using detail::MetaDataProcessingQueue;
using detail::MetaDataReadyQueue;
using detail::TriggerMetaData;
using detail::TriggerMetaDataPtr;
using logging::testing::LogCapture;

// The timestamp is what tells one frame from another in these tests; the other two constructor
// arguments are the same for all of them.
TriggerMetaDataPtr frameAt(uint64_t timestamp) {
  TriggerTime t;
  t.timestamp = timestamp;
  return std::make_shared<TriggerMetaData>(t, 10, 0.0);
}

// Relies on pop() of the ready queue returning null at once when nothing is left, which ends the
// loop. The queue is empty afterwards, so check its size before calling this.
std::vector<uint64_t> drain(MetaDataReadyQueue& queue) {
  std::vector<uint64_t> timestamps;
  while (auto frame = queue.pop()) {
    timestamps.push_back(frame->triggerTime().timestamp);
  }
  return timestamps;
}

TEST(DaqProcessingQueue, APushKeepsTheNewestFramesWithinTheLimit) {
  LogCapture capture;
  MetaDataProcessingQueue queue;
  // Four frames stay below the limit of 5, so nothing is dropped and no warning is logged.
  for (uint64_t t = 1; t <= 4; ++t) {
    queue.push(frameAt(t), 5);
  }
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(capture.text().find("Too many triggers"), std::string::npos);
  // The limit belongs to each push, not to the queue: with 100 the queue may grow to seven frames.
  for (uint64_t t = 5; t <= 7; ++t) {
    queue.push(frameAt(t), 100);
  }
  // Eight frames now meet a limit of 5, so the oldest three (1, 2, 3) go and 4 to 8 remain. The
  // new frame counts towards the limit.
  queue.push(frameAt(8), 5);
  EXPECT_EQ(queue.size(), 5u);
  TriggerMetaDataPtr first;
  ASSERT_EQ(queue.pop(first), ChannelStatus::Taken);
  EXPECT_EQ(first->triggerTime().timestamp, 4u);
  const std::string warning = "Too many triggers accumulated on processing queue. Excessive triggers dropped.";
  EXPECT_NE(capture.text().find(warning), std::string::npos);
  // Within 5 s the same warning is not written again.
  queue.push(frameAt(9), 1);
  const std::string text = capture.text();
  // Equal first and last positions mean the text occurs exactly once, although this push dropped
  // frames too: 5 to 8 made way for 9.
  EXPECT_EQ(text.find(warning), text.rfind(warning));
  EXPECT_EQ(queue.size(), 1u);
}

TEST(DaqProcessingQueue, CloseEndsAWaitingPopForGood) {
  MetaDataProcessingQueue queue;
  // std::launch::async is needed: a deferred task would not start until get(), and wait_for would
  // report deferred instead of timeout.
  auto waiting = std::async(std::launch::async, [&queue] {
    TriggerMetaDataPtr frame;
    return queue.pop(frame);
  });
  // The timeout shows that pop() blocks on an empty open queue. close() has to come before get(),
  // which would otherwise wait forever.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.close();
  EXPECT_EQ(waiting.get(), ChannelStatus::Closed);
  // A push after close() delivers nothing: the next pop() reports Closed and leaves the pointer
  // null.
  queue.push(frameAt(1), 5);
  TriggerMetaDataPtr frame;
  EXPECT_EQ(queue.pop(frame), ChannelStatus::Closed);
  EXPECT_EQ(frame, nullptr);

  UnboundedChannel<int> open;
  int value = 7;
  const auto start = std::chrono::steady_clock::now();
  // On an open but empty channel a zero wait gives TimedOut, not Closed, and leaves the caller's
  // value untouched.
  EXPECT_EQ(open.tryPopFor(value, std::chrono::microseconds(0)), ChannelStatus::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(value, 7);
}

TEST(DaqReadyQueue, PollsAndDropsOnlyLeadingOldFrames) {
  MetaDataReadyQueue queue;
  EXPECT_EQ(queue.pop(), nullptr);
  // The 9 stands behind the 20 on purpose: it is older than the later threshold of 10 but not at
  // the front.
  for (const uint64_t t : {5, 8, 20, 9, 30}) {
    queue.push(frameAt(t));
  }
  queue.dropOldTriggers(0);
  EXPECT_EQ(queue.size(), 5u);
  // Dropping stops at the first frame that is new enough: 5 and 8 go, 20 ends the scan, and 9
  // survives behind it.
  queue.dropOldTriggers(10);
  EXPECT_EQ(drain(queue), (std::vector<uint64_t>{20, 9, 30}));
}

TEST(DaqFrameRecords, FirstRecordsWinAndExactSamplingSticks) {
  TriggerMetaData frame(TriggerTime{}, 10, 1.5);
  detail::NodeTrigMetaData& node = frame.getByPath("/dev1/demods/0/sample", 2, 4);
  // A marker value, to show that the second lookup neither replaces nor clears the record.
  node.getResampledTS()[0] = 99;
  // The path already exists, so 7 and 9 are ignored and the buffer stays at 2 rows of 4 columns,
  // with unwritten cells still NaN.
  detail::NodeTrigMetaData& again = frame.getByPath("/dev1/demods/0/sample", 7, 9);
  EXPECT_EQ(&again, &node);
  ASSERT_EQ(again.getResampledBuffer().size(), 2u);
  EXPECT_EQ(again.getResampledBuffer()[1].size(), 4u);
  EXPECT_TRUE(std::isnan(again.getResampledBuffer()[1][3]));
  EXPECT_EQ(again.getResampledTS()[0], 99u);

  node.addFftReq("xiy.fft.abs", 1e-6, 10, 0, 1, SourceSelector::Complex, FftWindowType::Hann, 1e-3, 4, 2e3, false);
  // Same name with every argument changed: the first request is kept, so dt stays 10 rather than
  // 20.
  node.addFftReq("xiy.fft.abs", 2e-6, 20, 1, 0, SourceSelector::Plain, FftWindowType::Rectangular, NAN, 0, 0, true);
  const detail::FftMetaData& request = node.getFftReqs().at("xiy.fft.abs");
  EXPECT_EQ(request.getDt(), 10u);
  EXPECT_TRUE(request.isComplex());
  EXPECT_FALSE(request.isPhase());
  EXPECT_EQ(request.debugString(),
            "timeBase: 1e-06, dt: 10, xBufferIndex: 0, yBufferIndex: 1, sourceSel: 1, fftWindow: 1, tc: 0.001, "
            "order: 4, centerFrequency: 2000, windowPowerCompensation: false, resultSize: 0, fftSize: 0, "
            "fftFactor: 1, nenBw: 1, subSampling: 1");

  // One false is final: a later true does not bring exact sampling back.
  node.setExactSampling(false);
  node.setExactSampling(true);
  EXPECT_FALSE(node.isExactSampling());
}

TEST(DaqFrameRecords, OutputGridsKeepTheirDimensionsAndResetOnRequest) {
  detail::TargetChunkMetaDataMap grids;
  detail::TargetChunkMetaData& grid = grids.getByPathSignal("/dev1/demods/0/sample.r", 2, 3, false);
  // Index 5 is the last cell of a 2 x 3 grid (2 * 3 = 6 cells).
  grid.timestamps()[5] = 42;
  grid.statistics()[5].push(1.0);
  detail::TargetChunkMetaData& kept = grids.getByPathSignal("/dev1/demods/0/sample.r", 4, 4, false);
  EXPECT_EQ(&kept, &grid);
  EXPECT_EQ(kept.getRows(), 2u);
  EXPECT_EQ(kept.timestamps()[5], 42u);
  // A reset clears timestamps and statistics but keeps the first dimensions: 6 cells remain, not 4
  // * 4 = 16.
  detail::TargetChunkMetaData& reset = grids.getByPathSignal("/dev1/demods/0/sample.r", 4, 4, true);
  EXPECT_EQ(reset.timestamps(), std::vector<uint64_t>(6, 0));
  EXPECT_EQ(reset.statistics()[5].totalSampleSize(), 0u);
}

TEST(DaqTriggerFactory, TheTriggerFollowsTheDataAndTheType) {
  struct Case {
    uint32_t valueType;
    uint64_t type;
    // std::type_info cannot be copied, but the objects typeid refers to live until the program
    // ends, so holding a reference is sound.
    const std::type_info& made;
  };
  // The same type number can give different classes: 8 makes an event count trigger for counter
  // samples, a hardware trigger for trigger samples and a plain vxTrigger for demodulator samples.
  // Rows expecting vxTrigger cover combinations that get no specialised trigger.
  const Case cases[] = {
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 1, typeid(vxAnalogTrigger<CoreDemodSample>)},
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 5, typeid(vxTrigger)},
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 6, typeid(vxHWTrigger<CoreDemodSample>)},
      {VX_VALUE_TYPE_DOUBLE_DATA_TS, 5, typeid(vxChangeTrigger<double>)},
      {VX_VALUE_TYPE_TRIG_SAMPLE, 1, typeid(vxHWTrigger<CoreTriggerSample>)},
      {VX_VALUE_TYPE_TRIG_SAMPLE, 8, typeid(vxHWTrigger<CoreTriggerSample>)},
      {VX_VALUE_TYPE_CNT_SAMPLE, 8, typeid(vxEventCountTrigger<CoreCounterSample>)},
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 8, typeid(vxTrigger)},
      {VX_VALUE_TYPE_PWA_WAVE, 1, typeid(vxAnalogTrigger<CorePwaWave>)},
      {VX_VALUE_TYPE_PID_VECTOR, 3, typeid(vxPulseTrigger<CorePidSample>)},
      {VX_VALUE_TYPE_PID_VECTOR, 2, typeid(vxTrigger)},
      {VX_VALUE_TYPE_COMPLEX_DATA, 1, typeid(vxTrigger)},
      {VX_VALUE_TYPE_VECTOR_DATA, 1, typeid(vxTrigger)},
  };
  for (const Case& c : cases) {
    TriggerSetting setting(0);
    setting.type = c.type;
    const auto trigger = detail::makeTrigger(c.valueType, 1e-6, setting);
    ASSERT_NE(trigger, nullptr);
    // Compares the dynamic type exactly, so a derived trigger would not pass where plain vxTrigger
    // is expected. The null check above must come first, since typeid of a dereferenced null
    // pointer throws.
    EXPECT_EQ(typeid(*trigger), c.made) << c.valueType << " type " << c.type;
  }
  // These value types are refused with an exception, unlike the pairs above that fall back to a
  // plain vxTrigger.
  for (const uint32_t refused : {0u, 9u, 75u, 77u}) {
    TriggerSetting setting(0);
    EXPECT_EQ(testing::messageOf<Exception>([&] { detail::makeTrigger(refused, 1e-6, setting); }),
              "Unknown event type.")
        << refused;
  }
}

}  // namespace
}  // namespace meta_data_queues_test
}  // namespace oxmira
