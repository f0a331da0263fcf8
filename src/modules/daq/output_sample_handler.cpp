/*
 * Writes one frame of one signal into a grid row, as time samples or as spectrum bins.
 * Construction prepares the row, restarting finished statistics and shifting a waterfall; then
 * copyChunkToTarget or copyFftChunkToTarget passes each value to storeSample. Two row numbers are
 * in play: row_ addresses the statistics in the target, writeRow_ the cells in the chunk, and they
 * differ for a waterfall. The copy methods return true once the row has its repetitions.
 */
#include "modules/daq/output_sample_handler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/log_record.h"
#include "modules/common/module_signals.h"
#include "utils/numbers.h"

namespace oxmira::detail {

namespace {

constexpr double kEmptyCell = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrt2 = 1.4142135623730951;

}  // namespace

// Returns null without a time constant, which binValue turns into NaN. The pointer refers to a
// cache entry, so it must not be kept past a later call, which may clear the cache.
const TransferFunctionCached* TransferFunctionRepo::getTransferFunction(double tc, uint64_t order, double binWidth,
                                                                         uint64_t binCount) {
  if (std::isnan(tc)) {
    return nullptr;
  }
  // The bin width is not part of the cache key, so entries computed for another width have to go
  // before the lookup.
  if (!floatEqual(binWidth, binWidth_)) {
    binWidth_ = binWidth;
    cache_.clear();
  }
  TransferFunctionCached& function = cache_[{tc, order, binCount}];
  function.calculate(tc, order, binWidth, binCount);
  return &function;
}

OutputSampleHandler::OutputSampleHandler(VxDataChunk<CoreDouble>& chunk, TargetChunkMetaData& target,
                                         const DataAcquisitionModuleSigInfo& signal, NodeTrigMetaData& node,
                                         uint64_t row, uint64_t repetitions, bool writeThrough, bool waterfall)
    : chunk_(chunk),
      target_(target),
      signal_(signal),
      node_(node),
      row_(row),
      repetitions_(repetitions),
      writeThrough_(writeThrough),
      writeRow_(handleWaterfall(row, waterfall)) {}

void OutputSampleHandler::resetChunkRow(uint64_t row) {
  const uint64_t cols = target_.getCols();
  const size_t first = static_cast<size_t>(row * cols);
  for (size_t i = first; i < first + cols && i < chunk_.data.size(); ++i) {
    chunk_.data[i] = CoreDouble(0, kEmptyCell);
  }
}

// Returns the chunk row to write to: 0 for a waterfall, otherwise the row itself. It has side
// effects on statistics and cells, so it must run once per frame.
uint64_t OutputSampleHandler::handleWaterfall(uint64_t row, bool waterfall) {
  const uint64_t cols = target_.getCols();
  const uint64_t rows = target_.getRows();
  std::vector<Statistics>& statistics = target_.statistics();
  const size_t first = static_cast<size_t>(row * cols);
  if (cols == 0 || first >= statistics.size()) {
    return waterfall ? 0 : row;
  }
  // The row was completed earlier and is now being written again. Its statistics start over so
  // that old samples do not enter the new average.
  if (statistics[first].validSampleSize() == repetitions_) {
    for (size_t i = first; i < first + cols; ++i) {
      statistics[i] = Statistics();
      target_.timestamps()[i] = 0;
    }
    if (!waterfall) {
      resetChunkRow(row);
    }
  }
  if (!waterfall) {
    return row;
  }
  // The rows move only for the frame that brings the last repetition, and only if intermediate
  // values are not written through. With 5 repetitions that is the frame that finds 4 valid
  // samples.
  if (rows >= 2 && !node_.isPreview() && !writeThrough_ && statistics[first].validSampleSize() + 1 == repetitions_) {
    std::vector<CoreDouble>& data = chunk_.data;
    const auto shift = static_cast<size_t>(cols);
    if (data.size() >= shift) {
      // Source and destination overlap, so the copy must run from the end. With 3 rows of 4
      // columns, cells 0 to 7 move to 4 to 11: the oldest row drops out and row 0 becomes free.
      std::move_backward(data.begin(), data.end() - static_cast<std::ptrdiff_t>(shift), data.end());
    }
    resetChunkRow(0);
  }
  return 0;
}

// Adds one value to the statistics of its cell and updates the chunk cell. Returns true when a
// frame that is not a preview brings the cell to the required number of repetitions.
bool OutputSampleHandler::storeSample(uint64_t column, GridDirection direction, double value) {
  const uint64_t cols = target_.getCols();
  uint64_t c = column;
  if (direction == GridDirection::reverse || (direction == GridDirection::bidirectional && row_ % 2 == 1)) {
    // Mirrors the column: of 5 columns, column 1 lands in 3. Bidirectional grids do this in odd
    // rows only. A column beyond the width would wrap around here, but the check below rejects it
    // before the index is used.
    c = cols - 1 - column;
  }
  const uint64_t cell = row_ * cols + c;
  const uint64_t element = writeRow_ * cols + c;
  std::vector<Statistics>& statistics = target_.statistics();
  if (column >= cols || cell >= statistics.size() || element >= chunk_.data.size()) {
    logging::detail::LogRecord(logging::Severity::error)
        << "Access out of bounds in data acquisition. This should never happen.";
    return false;
  }
  const std::vector<uint64_t>& times = node_.getResampledTS();
  uint64_t& timestamp = target_.timestamps()[cell];
  // The time is looked up by the original column, since it belongs to the sample and not to its
  // mirrored place. A NaN value gets 0, the mark of an unfilled cell.
  timestamp = std::isnan(value) || column >= times.size() ? 0 : times[column];
  // Squaring comes before the statistics, so a power signal averages squares and not the square of
  // an average.
  const double stored = signal_.hasPwr ? value * value : value;
  Statistics& statistic = statistics[cell];
  statistic.push(stored);
  const bool complete = !node_.isPreview() && statistic.totalSampleSize() >= repetitions_;
  CoreDouble& out = chunk_.data[element];
  out.timestamp = timestamp;
  if (complete || writeThrough_) {
    if (signal_.hasAvg) {
      const double mean = statistic.mean();
      // For a spectrum that is not a power signal, the mean and ms() are combined: a mean of 3 and
      // an ms() of 16 give sqrt(9 + 16) = 5.
      out.value = signal_.hasFft && !signal_.hasPwr ? std::sqrt(mean * mean + statistic.ms()) : mean;
    } else if (signal_.hasStd) {
      out.value = statistic.rms();
    } else {
      out.value = stored;
    }
  }
  if (node_.isPreview()) {
    // Emptied after use, so a preview value is not counted as a repetition when the full frame
    // follows.
    statistic = Statistics();
  }
  return complete;
}

// The row is filled across its whole width: columns past the end of the buffer, or an index
// without a buffer, become NaN. One complete cell is enough for a true result.
bool OutputSampleHandler::copyChunkToTarget(GridDirection direction, size_t bufferIndex) {
  if (row_ >= target_.getRows()) {
    return false;
  }
  const std::vector<std::vector<double>>& buffer = node_.getResampledBuffer();
  bool complete = false;
  for (uint64_t column = 0; column < target_.getCols(); ++column) {
    double value = kEmptyCell;
    if (bufferIndex < buffer.size() && column < buffer[bufferIndex].size()) {
      value = buffer[bufferIndex][static_cast<size_t>(column)];
    }
    complete = storeSample(column, direction, value) || complete;
  }
  return complete;
}

// With the filter selector the result is the filter response itself, and the bin and its weight
// play no part. Otherwise the part that the selector does not use is passed as NaN.
double OutputSampleHandler::binValue(const FftParams& params, size_t k, double weight, size_t filterIndex) const {
  if (params.filterOutput) {
    return params.transferFunction != nullptr ? params.transferFunction->r(filterIndex) : kEmptyCell;
  }
  const std::complex<double> bin = params.request.getFftResult()[k];
  const double factor = params.request.getFftFactor() * weight;
  const double re = params.needsReal ? bin.real() * factor : kEmptyCell;
  const double im = params.needsImag ? bin.imag() * factor : kEmptyCell;
  return selectComplex(static_cast<ComplexSelector>(signal_.complexSelector), re, im);
}

// Stores the upper bins, which hold the negative frequencies, and leaves column where the left
// half goes on. Of 4 bins with a subsampling of 1, bins 2 and 3 go to columns 0 and 1, then bins 0
// and 1 to columns 2 and 3.
bool OutputSampleHandler::storeRightHalfOfFft(uint64_t& column, const FftParams& params, bool complete) {
  const size_t n = params.request.getFftResult().size();
  for (size_t k = static_cast<size_t>(params.binCount); k < n; ++k) {
    complete = storeSample(column, GridDirection::forward, binValue(params, k, 1.0, n - k)) || complete;
    column += params.request.getSubSampling();
  }
  return complete;
}

bool OutputSampleHandler::storeLeftHalfOfFft(uint64_t& column, const FftParams& params, bool complete) {
  const size_t n = params.request.getFftResult().size();
  const bool complex = params.request.isComplex();
  for (size_t k = 0; k < static_cast<size_t>(params.binCount); ++k) {
    double weight = 1.0;
    // A real signal has a one-sided spectrum, so a bin also stands for its negative twin: twice
    // the power, sqrt(2) in amplitude. Bin 0 has no twin, nor has the last bin when the count is
    // odd. With 5 bins, 1 to 3 are weighted and 0 and 4 are not.
    if (!complex && k >= 1 && !(k == n - 1 && n % 2 == 1)) {
      weight = kSqrt2;
    }
    complete = storeSample(column, GridDirection::forward, binValue(params, k, weight, k)) || complete;
    column += params.request.getSubSampling();
  }
  return complete;
}

bool OutputSampleHandler::storeDeltaFrequencyFft(uint64_t& column, const FftParams& params, bool complete,
                                                 double binWidth) {
  const size_t n = params.request.getFftResult().size();
  const bool complex = params.request.isComplex();
  for (size_t k = 0; k < static_cast<size_t>(params.binCount); ++k) {
    // Scales each bin by its frequency: at a bin width of 100, bin 3 gets 300, or about 424.3 with
    // the one-sided factor. Bin 0 gets 0.
    double weight = static_cast<double>(k) * binWidth;
    if (!complex && k >= 1 && !(k == n - 1 && n % 2 == 1)) {
      weight *= kSqrt2;
    }
    complete = storeSample(column, GridDirection::forward, binValue(params, k, weight, k)) || complete;
    column += params.request.getSubSampling();
  }
  return complete;
}

bool OutputSampleHandler::copyFftChunkToTarget(const FftMetaData& request, TransferFunctionRepo& repository,
                                               double binWidth) {
  const size_t n = request.getFftResult().size();
  const bool complex = request.isComplex();
  const uint32_t selector = signal_.complexSelector;
  FftParams params{request};
  // For an odd count the extra bin belongs to the left half: 5 complex bins split into 0 to 2 and
  // 3 to 4.
  params.binCount = complex ? (n + 1) / 2 : n;
  params.needsReal = selector == 1 || selector == 3 || selector == 4;
  params.needsImag = selector == 2 || selector == 3 || selector == 4;
  params.filterOutput = selector == kFilterSelector;
  if (params.filterOutput) {
    params.transferFunction =
        repository.getTransferFunction(request.getTc(), request.getOrder(), binWidth, params.binCount);
  }
  if (row_ >= target_.getRows()) {
    return false;
  }
  uint64_t column = 0;
  bool complete = false;
  if (complex) {
    column = request.getSubSampling() - 1;
    complete = storeRightHalfOfFft(column, params, false);
  }
  complete = request.isDeltaFreq() ? storeDeltaFrequencyFft(column, params, complete, binWidth)
                                   : storeLeftHalfOfFft(column, params, complete);
  if (complete && (signal_.hasAvg || signal_.hasStd)) {
    const uint64_t cols = target_.getCols();
    const std::vector<Statistics>& statistics = target_.statistics();
    uint64_t least = std::numeric_limits<uint64_t>::max();
    uint64_t most = 0;
    for (size_t i = static_cast<size_t>(row_ * cols); i < (row_ + 1) * cols && i < statistics.size(); ++i) {
      const uint64_t valid = statistics[i].validSampleSize();
      if (valid != 0) {
        least = std::min(least, valid);
        most = std::max(most, valid);
      }
    }
    // Cells averaged over different numbers of samples are not comparable, so the whole row
    // becomes NaN. Counts of 5, 5, 4 blank it; 5, 0, 5 do not, since cells without valid samples,
    // such as columns skipped by subsampling, are left out.
    if (most != 0 && least != most) {
      const size_t first = static_cast<size_t>(writeRow_ * cols);
      const size_t count = std::min<size_t>(static_cast<size_t>(request.getResultSize()), static_cast<size_t>(cols));
      for (size_t i = first; i < first + count && i < chunk_.data.size(); ++i) {
        chunk_.data[i].value = kEmptyCell;
      }
    }
  }
  return complete;
}

}  // namespace oxmira::detail
