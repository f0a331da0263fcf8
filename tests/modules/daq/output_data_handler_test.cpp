// The grids of the data acquisition module's output: rows, chunks and their completion, NaN rows for missed
// triggers (and none for triggers that are merely late), AWG rows, history, the hand-over's retained grids, and
// the chunk headers of spectra.

#include "modules/daq/output_data_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_capture.h"
#include "modules/common/chunk_name_generator.h"
#include "nodes/common/container/vx_data.h"

namespace oxmira {
namespace output_data_handler_test {
namespace {

using detail::OutputDataHandler;
using detail::TriggerMetaData;
using detail::TriggerMetaDataPtr;
using logging::testing::LogCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Binary fractions keep the tick arithmetic exact: a frame lasts 1024 ticks, just under a millisecond.
constexpr double kTimeBase = 1.0 / 1048576;
constexpr uint64_t kFrameTicks = 1024;
const std::string kPath = "/dev1/demods/0/sample";

// One subscribed signal x of one demodulator, grids of 3 rows x 2 columns.
class OutputTest : public ::testing::Test {
 protected:
  OutputTest() {
    settings.trigger.gridRows = 3;
    settings.trigger.gridCols = 2;
    settings.trigger.gridRepetitions = 1;
    settings.trigger.duration = kFrameTicks * kTimeBase;
    settings.trigger.delay = 0;
    settings.trigger.count = 1;
    PathSubscriptionInfo& info = subscriptions.try_emplace(kPath, kPath).first->second;
    auto x = std::make_shared<DataAcquisitionModuleSigInfo>();
    x->signalName = "x";
    info.subscribeSignal("x", false).second.sigInfo = x;
    info.updatePathGlobals();
  }

  // A frame of 2 columns with the value v, optionally with a relative trigger index.
  TriggerMetaDataPtr frame(uint64_t timestamp, double v, std::optional<uint32_t> relative = std::nullopt,
                           uint32_t bits = 0) {
    TriggerTime time;
    time.timestamp = timestamp;
    time.triggerBits = bits;
    time.relativeTriggerIndex = relative;
    if (relative) {
      time.sampleInterval = 500;
    }
    auto made = std::make_shared<TriggerMetaData>(time, 500, 0.0);
    auto& node = made->getByPath(kPath, 1, 2);
    node.getResampledBuffer()[0] = {v, v + 0.5};
    node.getResampledTS() = {timestamp, timestamp + 500};
    return made;
  }
  VxData<CoreDouble>& output() {
    return dynamic_cast<VxData<CoreDouble>&>(*handler.nodeTree().at(kPath + ".x"));
  }
  // Column 0 of every row of the last grid.
  std::vector<double> firstColumn() {
    std::vector<double> values;
    const auto& data = output().lastDataChunk().data;
    for (size_t row = 0; row < 3; ++row) {
      values.push_back(data[row * 2].value);
    }
    return values;
  }
  bool push(const TriggerMetaDataPtr& made) {
    ready.push(made);
    return handler.outputData(ready, made->triggerTime().timestamp);
  }

  detail::ModuleSettings settings;
  detail::PathSubscriptions subscriptions;
  double timeBase = kTimeBase;
  uint64_t historyLength = 100;
  detail::MetaDataReadyQueue ready;
  OutputDataHandler handler{std::make_shared<ChunkNameGenerator>(), settings, subscriptions, timeBase, historyLength};
};

TEST_F(OutputTest, RowsFillAGridAndTheLastRowFinishesIt) {
  EXPECT_FALSE(push(frame(10000, 1.0)));
  EXPECT_FALSE(push(frame(20000, 2.0)));
  EXPECT_DOUBLE_EQ(handler.progress(), 2.0 / 3.0);
  const std::shared_ptr<ChunkHeader> open = output().lastChunkHeader();
  EXPECT_FALSE(isFinished(*open));
  EXPECT_EQ(open->gridRows, 3u);
  EXPECT_EQ(open->gridCols, 2u);
  EXPECT_DOUBLE_EQ(open->gridColDelta, 500 * kTimeBase);
  EXPECT_EQ(open->activeRow, 1u);
  EXPECT_TRUE(push(frame(30000, 3.0)));
  EXPECT_EQ(firstColumn(), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(output().lastDataChunk().data[5].value, 3.5);
  EXPECT_EQ(output().lastDataChunk().data[5].timestamp, 30500u);
  const std::shared_ptr<ChunkHeader> done = output().lastChunkHeader();
  EXPECT_TRUE(isFinished(*done));
  EXPECT_EQ(done->triggerTimestamps, (std::vector<uint64_t>{10000, 20000, 30000}));
  EXPECT_EQ(handler.totalChunks(), 1u);
  EXPECT_DOUBLE_EQ(handler.progress(), 1.0);
  // The next frame opens the second grid.
  settings.trigger.count = 5;
  EXPECT_FALSE(push(frame(40000, 4.0)));
  EXPECT_EQ(output().size(), 2u);
  EXPECT_EQ(output().lastChunkHeader()->triggerNumber, 1u);
}

TEST_F(OutputTest, MissedTriggersBecomeNaNRowsWithinBounds) {
  struct Case {
    uint32_t next;
    size_t nanRows;
    const char* log;
  };
  const Case cases[] = {
      {7, 2, nullptr},
      {16, 0, "Too many missed triggers (11) found in the middle. Skip filling missed triggers."},
      {3, 0, "Out of order trigger index found. Previous index is 4. Current index is 3"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    OutputDataHandler fresh(nullptr, settings, subscriptions, timeBase, historyLength);
    ready.push(frame(10000, 1.0, 4));
    ready.push(frame(50000, 2.0, c.next));
    fresh.outputData(ready, 50000);
    auto& out = dynamic_cast<VxData<CoreDouble>&>(*fresh.nodeTree().at(kPath + ".x"));
    const auto& data = out.lastDataChunk().data;
    const std::vector<uint64_t>& triggers = out.lastChunkHeader()->triggerTimestamps;
    if (c.nanRows == 2) {
      EXPECT_EQ(triggers, (std::vector<uint64_t>{10000, 10000 + kFrameTicks, 10000 + 2 * kFrameTicks}));
      EXPECT_TRUE(std::isnan(data[2].value));
      EXPECT_EQ(data[2].timestamp, 0u);
      EXPECT_TRUE(isFinished(*out.lastChunkHeader()));
    } else {
      EXPECT_EQ(triggers.back(), 50000u) << c.next;
      EXPECT_EQ(data[2].value, 2.0) << c.next;
      EXPECT_NE(capture.text().find(c.log), std::string::npos) << c.next;
    }
  }
}

TEST_F(OutputTest, AGridWaitsForItsTriggersAndCountsNoOther) {
  // However many passes find nothing new, for however long (here some times the frame's duration: a slow
  // trigger, a low refresh rate), no row is made up: the grid holds the one frame, unfinished, and the
  // acquisition is not complete.
  EXPECT_FALSE(push(frame(10000, 1.0)));
  for (uint64_t pass = 1; pass <= 5; ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(handler.outputData(ready, 10000 + pass * 100000));
  }
  EXPECT_EQ(output().lastChunkHeader()->triggerTimestamps, (std::vector<uint64_t>{10000}));
  EXPECT_FALSE(isFinished(*output().lastChunkHeader()));
  EXPECT_EQ(handler.finishedRows(), 1u);
  EXPECT_DOUBLE_EQ(handler.progress(), 1.0 / 3.0);
  // The triggers that come at last fill the next rows.
  EXPECT_FALSE(push(frame(5000000, 2.0)));
  EXPECT_TRUE(push(frame(9000000, 3.0)));
  EXPECT_EQ(firstColumn(), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(output().lastChunkHeader()->triggerTimestamps, (std::vector<uint64_t>{10000, 5000000, 9000000}));
}

TEST_F(OutputTest, AwgBitsChooseTheRow) {
  settings.awgControl = true;
  settings.trigger.gridRows = 4;
  settings.trigger.count = 2;
  push(frame(10000, 9.0, std::nullopt, 5U << 18));
  const auto& data = output().lastDataChunk().data;
  ASSERT_EQ(data.size(), 8u);
  EXPECT_EQ(data[2].value, 9.0);
  EXPECT_TRUE(std::isnan(data[0].value));
}

TEST_F(OutputTest, HistoryKeepsTheNewestGridsAndAtLeastOne) {
  settings.trigger.gridRows = 1;
  settings.trigger.count = 100;
  struct Case {
    uint64_t history;
    size_t kept;
  };
  for (const Case c : {Case{2, 2}, Case{1, 1}, Case{0, 1}}) {
    historyLength = c.history;
    OutputDataHandler fresh(nullptr, settings, subscriptions, timeBase, historyLength);
    for (uint64_t t = 1; t <= 4; ++t) {
      ready.push(frame(t * 10000, static_cast<double>(t)));
      fresh.outputData(ready, t * 10000);
    }
    auto& out = dynamic_cast<VxData<CoreDouble>&>(*fresh.nodeTree().at(kPath + ".x"));
    EXPECT_EQ(out.size(), c.kept) << c.history;
    EXPECT_EQ(out.lastDataChunk().data[0].value, 4.0) << c.history;
  }
}

TEST_F(OutputTest, AHandOverRetainsOnlyUnfinishedGrids) {
  settings.trigger.count = 10;
  push(frame(10000, 1.0));
  handler.retainUnfinishedLastChunks();
  EXPECT_EQ(handler.nodeTree().size(), 1u);
  push(frame(20000, 2.0));
  push(frame(30000, 3.0));
  handler.retainUnfinishedLastChunks();
  EXPECT_TRUE(handler.nodeTree().empty());
  // Endless overwriting goes on in the same grid.
  settings.endless = true;
  settings.gridOverwrite = true;
  for (uint64_t t = 4; t <= 6; ++t) {
    push(frame(t * 10000, static_cast<double>(t)));
  }
  handler.retainUnfinishedLastChunks();
  EXPECT_EQ(handler.nodeTree().size(), 1u);
}

// The end of a recording: the grid its last frames filled in part keeps their cells and is finished; one that no
// sample filled goes, and finished grids stay as they are.
TEST_F(OutputTest, TheEndOfARecordingFinishesTheGridItsLastFramesFilled) {
  settings.trigger.count = 5;
  for (uint64_t t : {10000, 20000, 30000, 40000, 50000}) {
    push(frame(t, 1.0));
  }
  handler.finishPartialGrids();
  ASSERT_EQ(output().size(), 2u);
  const auto& cells = output().lastDataChunk().data;
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells.back().timestamp, 50500u);
  EXPECT_TRUE(isFinished(*output().lastChunkHeader()));
  EXPECT_EQ(handler.newestFinishedTimestamp(), 50500u);
  // A grid whose frame brought no sample.
  auto empty = frame(60000, kNaN);
  empty->getNodesMap().at(kPath)->getResampledTS() = {0, 0};
  push(empty);
  ASSERT_EQ(output().size(), 3u);
  handler.finishPartialGrids();
  EXPECT_EQ(output().size(), 2u);
  EXPECT_EQ(output().lastDataChunk().data.size(), 4u);
  EXPECT_EQ(handler.newestFinishedTimestamp(), 50500u);
}

TEST_F(OutputTest, SpectrumHeadersCarryTheWindowAndTheFrequencyGrid) {
  auto& info = subscriptions.at(kPath);
  auto spectrum = std::make_shared<DataAcquisitionModuleSigInfo>();
  spectrum->signalName = "xiy.fft.abs";
  spectrum->hasFft = true;
  spectrum->sourceSelector = SourceSelector::Complex;
  spectrum->complexSelector = 3;
  info.subscribeSignal("xiy.fft.abs", false).second.sigInfo = spectrum;
  info.updatePathGlobals();
  settings.trigger.gridRows = 1;
  settings.trigger.count = 10;
  settings.fftAbsolute = true;
  struct Case {
    FftWindowType window;
    double tc;
    uint32_t moduleFlags;
  };
  for (const Case c : {Case{FftWindowType::FlatTop, 1e-3, 0}, Case{FftWindowType::Cosine, 1e-3, 1},
                       Case{FftWindowType::Cosine, kNaN, 0}}) {
    TriggerMetaDataPtr made = frame(10000, 1.0);
    auto& node = made->getNodesMap().at(kPath);
    node->addFftReq("xiy.fft.abs", kTimeBase, 500, 0, 0, SourceSelector::Complex, c.window, c.tc, 4, 1e5, false);
    auto& request = node->getFftReqs().at("xiy.fft.abs");
    request.getFftResult().assign(4, {1.0, 0.0});
    request.setResultSize(4);
    request.setFftSize(4);
    request.setNenbw(1.5);
    ready.push(made);
    handler.outputData(ready, 10000);
    const auto& out = dynamic_cast<VxData<CoreDouble>&>(*handler.nodeTree().at(kPath + ".xiy.fft.abs"));
    const ChunkHeader& header = *out.lastChunkHeader();
    EXPECT_EQ(header.moduleFlags, c.moduleFlags) << static_cast<int>(c.window);
    EXPECT_TRUE(isFreqDomain(header));
    EXPECT_EQ(header.gridCols, 4u);
    // Bins 1 / (4 x 500 ticks) apart, the negative half first, around the centre frequency.
    const double binWidth = 1.0 / (500 * kTimeBase * 4);
    EXPECT_DOUBLE_EQ(header.gridColDelta, binWidth);
    EXPECT_DOUBLE_EQ(header.gridColOffset, 1e5 - 2 * binWidth);
    EXPECT_DOUBLE_EQ(header.nenbw, 1.5);
    EXPECT_EQ(std::isnan(header.bandwidth), std::isnan(c.tc));
  }
}

}  // namespace
}  // namespace output_data_handler_test
}  // namespace oxmira
