// The grid cells of the data acquisition module's output: statistics over the repetitions, the restart of a
// row, grid directions, and the layout and scaling of spectra on the frequency grid.

#include "modules/daq/output_sample_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "logging/log_capture.h"

namespace oxmira {
namespace output_sample_handler_test {
namespace {

using detail::FftMetaData;
using detail::NodeTrigMetaData;
using detail::OutputSampleHandler;
using detail::TargetChunkMetaData;
using detail::TransferFunctionRepo;

// Marks a missing value: a cell not yet written, a missing sample, or a request without a time
// constant. NaN is unequal to itself, hence the std::isnan checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrt2 = 1.4142135623730951;

// One grid of rows x cols and the frames written into it.
struct Grid {
  Grid(uint64_t rows, uint64_t cols) : target(rows, cols) {
    // Cells lie row after row and start as NaN with timestamp 0, so a test can tell an untouched
    // or cleared cell from one that received a sample.
    chunk.data.assign(static_cast<size_t>(rows * cols), CoreDouble(0, kNaN));
  }
  double value(uint64_t row, uint64_t col) const { return chunk.data[static_cast<size_t>(row * target.getCols() + col)].value; }

  VxDataChunk<CoreDouble> chunk;
  TargetChunkMetaData target;
};

DataAcquisitionModuleSigInfo selection(bool avg, bool fft = false, uint32_t selector = 0) {
  DataAcquisitionModuleSigInfo info;
  info.hasAvg = avg;
  info.hasFft = fft;
  info.complexSelector = selector;
  return info;
}

// A node frame with one row of values at timestamps 100, 101, ...
NodeTrigMetaData nodeFrame(const std::vector<double>& values) {
  NodeTrigMetaData node(1, values.size());
  node.getResampledBuffer()[0] = values;
  for (size_t i = 0; i < values.size(); ++i) {
    node.getResampledTS()[i] = 100 + i;
  }
  return node;
}

TEST(DaqOutputCells, RepetitionsAverageWithAndWithoutWriteThrough) {
  const DataAcquisitionModuleSigInfo avg = selection(true);
  for (const bool writeThrough : {true, false}) {
    Grid grid(1, 2);
    const double firsts[] = {1.0, 2.0, 6.0};
    for (int frame = 0; frame < 3; ++frame) {
      NodeTrigMetaData node = nodeFrame({firsts[frame], 10.0});
      // A new handler is built for each frame, so the running statistics have to live in the
      // target, which outlasts it. The 3 is the number of repetitions.
      OutputSampleHandler handler(grid.chunk, grid.target, avg, node, 0, 3, writeThrough, false);
      const bool complete = handler.copyChunkToTarget(GridDirection::forward, 0);
      // The third frame completes the row. Until then write-through decides whether the interim
      // mean already shows in the cell or the cell keeps its NaN.
      EXPECT_EQ(complete, frame == 2) << "write-through " << writeThrough << ", frame " << frame;
      if (frame == 0 && writeThrough) {
        EXPECT_EQ(grid.value(0, 0), 1.0);
      } else if (frame == 0) {
        EXPECT_TRUE(std::isnan(grid.value(0, 0)));
      }
    }
    EXPECT_DOUBLE_EQ(grid.value(0, 0), 3.0);
    EXPECT_DOUBLE_EQ(grid.value(0, 1), 10.0);
    EXPECT_EQ(grid.chunk.data[0].timestamp, 100u);
    // A fourth frame for the row starts it over: the cells hold one sample again, the other columns are NaN.
    NodeTrigMetaData fourth = nodeFrame({7.0, kNaN});
    OutputSampleHandler handler(grid.chunk, grid.target, avg, fourth, 0, 3, true, false);
    EXPECT_FALSE(handler.copyChunkToTarget(GridDirection::forward, 0));
    EXPECT_EQ(grid.target.statistics()[0].totalSampleSize(), 1u);
    // Carrying on with the old statistics would give (1 + 2 + 6 + 7) / 4 = 4 here instead of 7.
    EXPECT_DOUBLE_EQ(grid.value(0, 0), 7.0);
    EXPECT_TRUE(std::isnan(grid.value(0, 1)));
    // This cell held 10 at timestamp 101 before the restart. The NaN sample adds nothing, so the
    // cleared state with timestamp 0 remains.
    EXPECT_EQ(grid.chunk.data[1].timestamp, 0u);
  }
}

TEST(DaqOutputCells, DirectionsStandardDeviationAndPower) {
  const DataAcquisitionModuleSigInfo plain = selection(false);
  NodeTrigMetaData node = nodeFrame({1.0, 2.0, 3.0, 4.0});
  Grid grid(2, 4);
  // Row 1 is mirrored in a bidirectional scan: sample 0 goes to column 3, which is index 1 * 4 + 3
  // = 7, and takes its timestamp 100 along.
  OutputSampleHandler bidirectional(grid.chunk, grid.target, plain, node, 1, 1, true, false);
  bidirectional.copyChunkToTarget(GridDirection::bidirectional, 0);
  EXPECT_EQ(grid.value(1, 3), 1.0);
  EXPECT_EQ(grid.value(1, 0), 4.0);
  EXPECT_EQ(grid.chunk.data[7].timestamp, 100u);
  OutputSampleHandler reverse(grid.chunk, grid.target, plain, node, 0, 1, true, false);
  reverse.copyChunkToTarget(GridDirection::reverse, 0);
  EXPECT_EQ(grid.value(0, 3), 1.0);

  DataAcquisitionModuleSigInfo std;
  std.hasStd = true;
  // With power on, samples are squared before the deviation is taken: 2 and 4 enter as 4 and 16,
  // with mean 10. The squared distances sum to 36 + 36 = 72, and the divisor is n - 1 = 1, so the
  // root of 72 is expected; dividing by n would give 6.
  std.hasPwr = true;
  Grid deviation(1, 1);
  NodeTrigMetaData first = nodeFrame({2.0});
  OutputSampleHandler one(deviation.chunk, deviation.target, std, first, 0, 2, true, false);
  one.copyChunkToTarget(GridDirection::forward, 0);
  EXPECT_TRUE(std::isnan(deviation.value(0, 0)));  // no deviation of one sample
  NodeTrigMetaData second = nodeFrame({4.0});
  OutputSampleHandler two(deviation.chunk, deviation.target, std, second, 0, 2, true, false);
  EXPECT_TRUE(two.copyChunkToTarget(GridDirection::forward, 0));
  // The squares 4 and 16 deviate by 6 from their mean.
  EXPECT_DOUBLE_EQ(deviation.value(0, 0), std::sqrt(72.0));
}

TEST(DaqOutputCells, WaterfallWritesRowZeroAndMovesOlderRowsDown) {
  const DataAcquisitionModuleSigInfo plain = selection(false);
  Grid grid(3, 2);
  for (const double v : {1.0, 2.0, 3.0}) {
    NodeTrigMetaData node = nodeFrame({v, v});
    OutputSampleHandler handler(grid.chunk, grid.target, plain, node, 0, 1, false, true);
    EXPECT_EQ(handler.writeRow(), 0u);
    handler.copyChunkToTarget(GridDirection::forward, 0);
  }
  // After the frames 1, 2 and 3 the rows read 3, 2, 1 from the top. The last check uses column 1
  // to see that whole rows move.
  EXPECT_EQ(grid.value(0, 0), 3.0);
  EXPECT_EQ(grid.value(1, 0), 2.0);
  EXPECT_EQ(grid.value(2, 1), 1.0);
}

// A request whose result holds the given bins, with a factor of 2 and sub-sampling 1.
FftMetaData request(SourceSelector source, const std::vector<std::complex<double>>& bins, double tc = kNaN) {
  FftMetaData r(1.0 / 60e6, 1, 0, 1, source, FftWindowType::Rectangular, tc, 2, 0.0, false);
  r.getFftResult() = bins;
  r.setResultSize(bins.size());
  r.setFftFactor(2.0);
  // A complex transform has as many bins as samples, a real one of even length N only N / 2 + 1,
  // so 5 bins stand for 8 samples.
  r.setFftSize(source == SourceSelector::Complex ? bins.size() : 2 * (bins.size() - 1));
  return r;
}

std::vector<std::complex<double>> bins(size_t n) {
  std::vector<std::complex<double>> out;
  for (size_t k = 0; k < n; ++k) {
    // The two parts differ in every bin, (1, 0), (2, -1), (3, -2), so a selector that picks the
    // wrong part gives wrong numbers.
    out.emplace_back(static_cast<double>(k + 1), -static_cast<double>(k));
  }
  return out;
}

TEST(DaqOutputCells, SpectraAreLaidOutAndScaled) {
  TransferFunctionRepo repository;
  NodeTrigMetaData node = nodeFrame({0, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    SourceSelector source;
    uint32_t selector;
    size_t n;
    // expected column values from the bins (k + 1, -k), factor 2
    std::vector<double> want;
  };
  const double bw = 10.0;
  // Selector 1 takes the real part, 2 the imaginary part, 3 the magnitude. Real spectra gain a
  // factor of sqrt(2) except in bin 0 and, for an odd bin count, the last bin. The complex case
  // has no such factor and swaps its halves: bins 4 to 7 (10 to 16 after doubling) come before
  // bins 0 to 3. Frequency deviation also multiplies bin k by k * bw, so bin 0 vanishes and bin 2
  // of the third case becomes 2 * -2 * 20 = -80.
  const Case cases[] = {
      {"real spectrum, odd bin count: single-sided but the last bin", SourceSelector::Plain, 1, 5,
       {2.0, 4.0 * kSqrt2, 6.0 * kSqrt2, 8.0 * kSqrt2, 10.0}},
      {"complex spectrum: negative frequencies first", SourceSelector::Complex, 1, 8,
       {10.0, 12.0, 14.0, 16.0, 2.0, 4.0, 6.0, 8.0}},
      {"frequency deviation: the bins weighted by their frequency", SourceSelector::FrequencyDeviation, 2, 3,
       {0.0, -2.0 * 1 * bw * kSqrt2, -2.0 * 2 * 2 * bw}},
      {"frequency deviation, magnitude of an even bin count", SourceSelector::FrequencyDeviation, 3, 2,
       {0.0, 2.0 * std::abs(std::complex<double>(2, -1)) * bw * kSqrt2}},
  };
  for (const Case& c : cases) {
    Grid grid(1, c.want.size());
    const FftMetaData r = request(c.source, bins(c.n));
    const DataAcquisitionModuleSigInfo spectrum = selection(false, true, c.selector);
    OutputSampleHandler handler(grid.chunk, grid.target, spectrum, node, 0, 1, true, false);
    EXPECT_TRUE(handler.copyFftChunkToTarget(r, repository, bw)) << c.name;
    for (size_t col = 0; col < c.want.size(); ++col) {
      EXPECT_NEAR(grid.value(0, col), c.want[col], 1e-9) << c.name << " column " << col;
    }
  }
}

TEST(DaqOutputCells, TheFilterSelectorShowsTheFilterResponse) {
  TransferFunctionRepo repository;
  NodeTrigMetaData node = nodeFrame({0, 0, 0});
  const double tc = 1e-3;
  const DataAcquisitionModuleSigInfo filter = selection(false, true, kFilterSelector);
  Grid grid(1, 3);
  OutputSampleHandler handler(grid.chunk, grid.target, filter, node, 0, 1, true,
                              false);
  // The bin contents do not enter the result, just their frequencies 0, 100 and 200 Hz. With a
  // time constant of 1 ms the expected response is 1, about 0.717 and about 0.388.
  handler.copyFftChunkToTarget(request(SourceSelector::Plain, bins(3), tc), repository, 100.0);
  for (uint64_t k = 0; k < 3; ++k) {
    const double f = 100.0 * static_cast<double>(k);
    const double want = 1.0 / (1.0 + std::pow(2 * 3.141592653589793 * f * tc, 2));  // order 2
    EXPECT_NEAR(grid.value(0, k), want, 1e-12) << k;
  }
  // Without a time constant there is no response to show.
  Grid unknown(1, 3);
  OutputSampleHandler without(unknown.chunk, unknown.target, filter, node, 0, 1, true, false);
  without.copyFftChunkToTarget(request(SourceSelector::Plain, bins(3)), repository, 100.0);
  EXPECT_TRUE(std::isnan(unknown.value(0, 1)));
  // A new bin width empties the cache before the new entry.
  repository.getTransferFunction(2e-3, 2, 100.0, 2);
  // The two entries are the time constants 1 ms, cached by the first copy above, and 2 ms. The
  // request without a time constant added none.
  EXPECT_EQ(repository.size(), 2u);
  repository.getTransferFunction(2e-3, 2, 50.0, 2);
  EXPECT_EQ(repository.size(), 1u);
}

TEST(DaqOutputCells, AnIndexOutsideTheGridIsRefused) {
  logging::testing::LogCapture capture;
  NodeTrigMetaData node = nodeFrame({1.0});
  const DataAcquisitionModuleSigInfo plain = selection(false);
  Grid grid(1, 1);
  OutputSampleHandler handler(grid.chunk, grid.target, plain, node, 0, 1, true, false);
  // Index 3 lies beyond the single cell. The refusal is a false result plus a log message, not an
  // exception.
  EXPECT_FALSE(handler.storeSample(3, GridDirection::forward, 1.0));
  EXPECT_NE(capture.text().find("Access out of bounds in data acquisition. This should never happen."),
            std::string::npos);
}

}  // namespace
}  // namespace output_sample_handler_test
}  // namespace oxmira
