// The resampler of the data acquisition module: samples on the grid copied to their grid points, irregular
// samples averaged, interpolated or taken from the nearer neighbour, lost grid points, and the frequency of
// demodulator data.

#include "modules/daq/data_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "logging/log_capture.h"
#include "modules/common/module_signals.h"
#include "modules/daq/daq_module_signal_parser.h"
#include "modules/daq/meta_data_queues.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {
namespace data_resampler_test {
namespace {

using detail::DataResampler;
using detail::NodeTrigMetaData;
using logging::testing::LogCapture;

// One chunk of samples: (timestamp, value) pairs, the chunk's learnt spacing and its rate-change mark.
struct ChunkSpec {
  std::vector<std::pair<uint64_t, double>> samples;
  uint64_t delta = 0;
  bool rateChange = false;
};

std::vector<std::pair<uint64_t, double>> ramp(uint64_t first, uint64_t last, uint64_t step = 1) {
  std::vector<std::pair<uint64_t, double>> samples;
  for (uint64_t t = first; t <= last; t += step) {
    samples.emplace_back(t, static_cast<double>(t));
  }
  return samples;
}

template <typename T>
void fill(VxData<T>& node, const std::vector<ChunkSpec>& chunks) {
  node.resize(chunks.size());
  auto chunk = node.begin();
  for (const ChunkSpec& spec : chunks) {
    for (const auto& [t, v] : spec.samples) {
      if constexpr (std::is_same_v<T, CoreDouble>) {
        (*chunk)->data.emplace_back(t, v);
      } else {
        CoreDemodSample sample;
        sample.timestamp = t;
        sample.x = v;
        sample.frequency = v * 10;
        (*chunk)->data.push_back(sample);
      }
    }
    (*chunk)->time.timestampDelta = spec.delta;
    (*chunk)->time.rateChange = spec.rateChange;
    (*chunk)->time.lastTimestamp = spec.samples.empty() ? 0 : spec.samples.back().first;
    ++chunk;
  }
}

struct Grid {
  uint64_t start;
  uint64_t delta;
  size_t columns;
  GridMode mode = GridMode::linear;
  bool preview = false;
  TriggerType type = TriggerType::AnalogEdge;
};

// The record of one resampled demodulator node (signal x) or double node.
template <typename T>
NodeTrigMetaData resample(const std::vector<ChunkSpec>& chunks, const Grid& grid, double* frequency = nullptr) {
  PathSubscriptionInfo subscription("/dev1/demods/0/sample");
  subscription.subscribeSignal("x", false).second.sigInfo =
      *detail::analysePathSignal(PathSignalPair("/dev1/demods/0/sample", "x"));
  subscription.updatePathGlobals();
  NodeTrigMetaData record(1, grid.columns);
  VxData<T> node(true);
  fill(node, chunks);
  double centre = 0;
  DataResampler resampler(record, subscription, grid.start, grid.delta, grid.columns, grid.mode, grid.preview,
                          centre, grid.type);
  node.accept(resampler);
  if (frequency != nullptr) {
    *frequency = centre;
  }
  return record;
}

void expectGrid(NodeTrigMetaData& record, const std::vector<double>& values, const std::vector<uint64_t>& times) {
  const auto& row = record.getResampledBuffer()[0];
  ASSERT_EQ(row.size(), values.size());
  for (size_t c = 0; c < values.size(); ++c) {
    if (std::isnan(values[c])) {
      EXPECT_TRUE(std::isnan(row[c])) << "column " << c << ": " << row[c];
    } else {
      EXPECT_DOUBLE_EQ(row[c], values[c]) << "column " << c;
    }
  }
  EXPECT_EQ(record.getResampledTS(), times);
}

TEST(DaqResampler, IrregularSamplesAreAveragedAroundEachGridPoint) {
  // One sample per tick onto a step of 10: the first three samples of a walk never count.
  auto record = resample<CoreDouble>({{ramp(0, 300), 1}}, {100, 10, 3});
  EXPECT_FALSE(record.isExactSampling());
  EXPECT_EQ(record.getPreviewLength(), 3u);
  expectGrid(record, {100.5, 109.5, 119.5}, {97, 105, 115});
}

TEST(DaqResampler, InterpolationAndNearestNeighbour) {
  struct Case {
    const char* name;
    GridMode mode;
    uint64_t g;
    double value;
  };
  const Case cases[] = {{"nearest at half the gap takes the earlier", GridMode::nearest, 5, 1.0},
                        {"nearest past half takes the later", GridMode::nearest, 6, 3.0},
                        {"linear in the middle", GridMode::linear, 5, 2.0},
                        {"exact mode interpolates too", GridMode::exact, 5, 2.0},
                        {"on a sample", GridMode::linear, 10, 3.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = resample<CoreDouble>({{{{0, 1.0}, {10, 3.0}, {20, 5.0}}, 10}}, {c.g, 100, 1, c.mode});
    expectGrid(record, {c.value}, {c.g});
  }
}

TEST(DaqResampler, SamplesOnTheGridAreCopiedAndGapsStayEmpty) {
  LogCapture capture;
  double frequency = -1;
  // The first chunk is empty: the frequency comes from the last sample of the second.
  auto record = resample<CoreDemodSample>({{{}, 10}, {{{1000, 1}, {1010, 2}, {1030, 4}}, 10}}, {1000, 10, 4},
                                          &frequency);
  EXPECT_TRUE(record.isExactSampling());
  expectGrid(record, {1, 2, NAN, 4}, {1000, 1010, 0, 1030});
  EXPECT_EQ(frequency, 40.0);
  EXPECT_NE(capture.text().find("Missed samples in on grid sampling. Number of samples: 3, cols: 4"),
            std::string::npos);
  LogCapture quiet;
  Grid preview{1000, 10, 4};
  preview.preview = true;
  auto shown = resample<CoreDemodSample>({{{{1000, 1}, {1010, 2}}, 10}}, preview);
  EXPECT_TRUE(shown.isPreview());
  EXPECT_EQ(shown.getPreviewLength(), 2u);
  EXPECT_EQ(quiet.text().find("Missed samples"), std::string::npos);
}

TEST(DaqResampler, ARateChangeInAnyChunkMakesTheNodeIrregular) {
  auto record = resample<CoreDouble>({{ramp(0, 90, 10), 10, true}, {ramp(100, 200, 10), 10}}, {100, 10, 3});
  EXPECT_FALSE(record.isExactSampling());
  auto onGrid = resample<CoreDouble>({{ramp(0, 90, 10), 10}, {ramp(100, 200, 10), 10}}, {100, 10, 3});
  EXPECT_TRUE(onGrid.isExactSampling());
  expectGrid(onGrid, {100, 110, 120}, {100, 110, 120});
}

TEST(DaqResampler, BurstFramesOfOneColumn) {
  Grid burst{1000, 10, 1};
  burst.type = TriggerType::Burst;
  auto hit = resample<CoreDouble>({{{{1000, 7.0}}, 0}}, burst);
  expectGrid(hit, {7.0}, {1000});
  LogCapture capture;
  auto off = resample<CoreDouble>({{{{1004, 7.0}}, 0}}, burst);
  expectGrid(off, {NAN}, {0});
  EXPECT_NE(capture.text().find("Out of bound access in exact mode"), std::string::npos);
}

// A burst frame longer than its block runs on into the next block's samples: the two chunks fill the grid
// without a hole where the second begins.
TEST(DaqResampler, ABurstFrameSpansTwoChunksWithoutAHole) {
  Grid burst{1000, 10, 20, GridMode::exact};
  burst.type = TriggerType::Burst;
  auto record = resample<CoreDouble>({{ramp(1000, 1080, 10), 10}, {ramp(1090, 1300, 10), 10}}, burst);
  EXPECT_TRUE(record.isExactSampling());
  std::vector<double> values;
  std::vector<uint64_t> times;
  for (uint64_t t = 1000; t < 1200; t += 10) {
    values.push_back(static_cast<double>(t));
    times.push_back(t);
  }
  expectGrid(record, values, times);
}

TEST(DaqResampler, AGapOfTwiceTheSmallestLosesItsGridPoints) {
  LogCapture capture;
  // Samples 10 apart, then one gap of exactly 20: both grid points inside it are lost.
  auto record = resample<CoreDouble>({{{{0, 0}, {10, 1}, {20, 2}, {40, 4}, {50, 5}}, 0}},
                                     {5, 10, 5, GridMode::nearest});
  EXPECT_TRUE(record.hasDataLoss());
  expectGrid(record, {0, 1, NAN, NAN, 4}, {5, 15, 0, 0, 45});
  EXPECT_NE(capture.text().find("DataResampler detected sample loss 2 times."), std::string::npos);
}

TEST(DaqResampler, AChunkAfterTheFrameBracketsWithThePreviousChunk) {
  // The first chunk lies wholly before the frame, the second wholly after it.
  auto record = resample<CoreDouble>({{ramp(0, 10), 1}, {ramp(1000, 1010), 1}}, {100, 100, 3});
  expectGrid(record, {100, 200, 300}, {100, 200, 300});
}

}  // namespace
}  // namespace data_resampler_test
}  // namespace oxmira
