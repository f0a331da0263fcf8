/*
 * Turns the resampled samples of a frame into spectra on a worker thread. A queued frame is popped
 * by run, calculateFrameSpectra walks its nodes and requests, and calculateRequest picks the
 * stretch of samples to transform and writes the bins back into the request. The frame then goes
 * on to the ready queue. Plans and windows live in one transform per request name, which the
 * worker alone uses, so they carry over from frame to frame without a lock.
 */
#include "modules/daq/fft_calc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/log_record.h"
#include "threading/exception_carrier.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
const std::complex<double> kNanBin{std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::quiet_NaN()};

// The largest power of two not above n; 1 for n = 0.
uint64_t floorPowerOfTwo(uint64_t n) {
  // Comparing p with n / 2 rather than 2 * p with n keeps the doubling from overflowing for large
  // n. For n = 300, p = 128 is still doubled to 256, and 256 > 150 ends the loop.
  uint64_t p = 1;
  while (p <= n / 2) {
    p *= 2;
  }
  return p;
}

struct NanRuns {
  size_t lead = 0;
  size_t trail = 0;
};

// The longest run of NaN at the start and at the end over all rows; a row of only NaN counts its length in both.
NanRuns nanRuns(const std::vector<std::vector<double>>& rows) {
  NanRuns runs;
  for (const std::vector<double>& row : rows) {
    const auto firstValid = std::find_if(row.begin(), row.end(), [](double v) { return !std::isnan(v); });
    const auto lead = static_cast<size_t>(firstValid - row.begin());
    const auto lastValid = std::find_if(row.rbegin(), row.rend(), [](double v) { return !std::isnan(v); });
    const auto trail = static_cast<size_t>(lastValid - row.rbegin());
    // The maximum over the rows is one trim that suits them all, so x and y of a complex request
    // stay aligned: leads of 2 and 3 samples start both at 3.
    runs.lead = std::max(runs.lead, lead);
    runs.trail = std::max(runs.trail, trail);
  }
  return runs;
}

// A complete frame trimmed to L < cols: the bins move to where they lie on the full frame's grid, the gap is NaN.
void fillWithNan(FftMetaData& request, uint64_t length) {
  std::vector<std::complex<double>>& result = request.getFftResult();
  const size_t before = result.size();
  const auto size = static_cast<size_t>(request.getResultSize());
  result.resize(size, kNanBin);
  if (!request.isComplex() || before < 2 || size <= before) {
    return;
  }
  const auto m = static_cast<size_t>(length);
  for (size_t k = 0; k < m / 2; ++k) {
    // Working down from the top bin means a target is either padding or a bin already moved. With
    // m = 4 and size = 6, bins 3 and 2 go to 5 and 4, and 2 and 3 become NaN.
    result[size - 1 - k] = result[m - 1 - k];
    result[m - 1 - k] = kNanBin;
  }
}

void calculateRequest(const std::string& name, NodeTrigMetaData& node, FftMetaData& request,
                      std::map<std::string, std::shared_ptr<RawFftInterface>>& cache) {
  std::vector<std::vector<double>>& rows = node.getResampledBuffer();
  const size_t cols = node.getResampledTS().size();
  // A request that is not complex carries y index 0, so it passes whenever x does. Past this check
  // there is at least one row, which the min_element below relies on.
  if (std::max(request.getXBufferIndex(), request.getYBufferIndex()) >= rows.size()) {
    LogRecord(Severity::error) << "Source signal index out of bounds. Skipped FFT calculation.";
    return;
  }
  // The size is set before any early return, because the NaN result below and the padding in
  // fillWithNan are both sized from it.
  request.setResultSize(request.isComplex() ? cols : cols / 2 + 1);
  const NanRuns runs = nanRuns(rows);
  const size_t shortest =
      std::min_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); })
          ->size();
  // Nothing left to transform: every sample is NaN, or the NaN runs meet.
  if (cols == 0 || runs.lead + runs.trail >= std::min(cols, shortest)) {
    request.getFftResult().assign(static_cast<size_t>(request.getResultSize()), kNanBin);
    LogRecord(Severity::warning) << "No valid samples found. Skipped FFT calculation.";
    return;
  }
  // The cache is keyed by the request name, so a signal finds its own plans again in the next
  // frame.
  std::shared_ptr<RawFftInterface>& transform = cache[name];
  if (!transform) {
    transform = RawFftInterface::create();
  }
  uint64_t length = 0;
  size_t start = 0;
  if (node.isPreview()) {
    const uint64_t previewLength = std::max<uint64_t>(node.getPreviewLength(), 1);
    // A preview shrinks to a power of two if cols is one, otherwise to cols divided by a
    // rounded-up whole step. With a preview length of 300, 1024 columns give 256 and 1000 columns
    // give 1000 / 4 = 250; both subsample by 4.
    length = floorPowerOfTwo(cols) == cols ? floorPowerOfTwo(previewLength) : cols / ((cols - 1) / previewLength + 1);
    length = std::clamp<uint64_t>(length, 1, shortest);
    request.setSubSampling(cols / length);
  } else {
    start = runs.lead;
    length = rows[static_cast<size_t>(request.getXBufferIndex())].size() - runs.lead - runs.trail;
  }
  const std::span<const double> x(rows[static_cast<size_t>(request.getXBufferIndex())].data() + start,
                                  static_cast<size_t>(length));
  const std::span<const double> y(rows[static_cast<size_t>(request.getYBufferIndex())].data() + start,
                                  static_cast<size_t>(length));
  request.setFftSize(length);
  double factor = 1.0;
  double nenbw = 1.0;
  transform->doFFT(length, x, y, request.isComplex(), request.isPhase(), request.powerCompensation(),
                   request.getFftWindow(), request.getFftResult(), factor, nenbw);
  request.setFftFactor(factor);
  request.setNenbw(nenbw);
  // Only a complete frame is padded back to its full grid; a preview keeps its short result and
  // its subsampling.
  if (!node.isPreview() && length != cols) {
    fillWithNan(request, length);
  }
}

}  // namespace

std::unique_ptr<RawFftInterface> RawFftInterface::create() {
  return std::make_unique<RawFft>();
}

void RawFft::doFFT(uint64_t n, std::span<const double> x, std::span<const double> y, bool complex, bool phase,
                   bool powerCompensation, FftWindowType windowType, std::vector<std::complex<double>>& result,
                   double& fftFactor, double& nenbw) {
  const std::shared_ptr<const FftWindow> window = windows_.getFftWindow(windowType, n);
  // The bins stay unscaled; the caller gets the factor that undoes both the window's gain and the
  // sum over n samples.
  fftFactor = (1.0 / window->gain(powerCompensation)) / static_cast<double>(n);
  nenbw = window->nenbw();
  std::span<const std::complex<double>> output;
  if (complex) {
    complexPlan_.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      const double w = window->w(i);
      complexPlan_.setInput(i, x[i] * w, y[i] * w);
    }
    complexPlan_.perform();
    output = complexPlan_.output().first(std::min<size_t>(complexPlan_.output().size(), n));
  } else {
    realPlan_.resize(n);
    if (phase) {
      double offset = 0;
      // This read needs n to be at least 1, which calculateRequest ensures.
      double previous = x[0];
      for (uint64_t i = 0; i < n; ++i) {
        // Steps are measured between raw samples while the offset accumulates. Going from 3.0 to
        // -3.0 is a step of -6, below -pi, so 2 pi is added and the second sample becomes about
        // 3.283.
        const double d = x[i] - previous;
        if (d < -kPi) {
          offset += kTwoPi;
        } else if (d > kPi) {
          offset -= kTwoPi;
        }
        realPlan_.setInput(i, x[i] + offset);
        previous = x[i];
      }
      const std::span<double> input = realPlan_.input();
      const double first = input[0];
      // A single sample has no trend to remove.
      const double slope = n > 1 ? (input[n - 1] - first) / static_cast<double>(n - 1) : 0.0;
      for (uint64_t i = 0; i < n; ++i) {
        // Subtracting the line through the first and last unwrapped samples brings both ends to 0:
        // 1, 2, 4, 7 has slope 2 and becomes 0, -1, -1, 0. The slope needs the last sample, so
        // unwrapping must finish first.
        input[i] = (input[i] - static_cast<double>(i) * slope - first) * window->w(i);
      }
    } else {
      for (uint64_t i = 0; i < n; ++i) {
        realPlan_.setInput(i, x[i] * window->w(i));
      }
    }
    realPlan_.perform();
    output = realPlan_.output().first(std::min<size_t>(realPlan_.output().size(), n / 2 + 1));
  }
  result.assign(output.begin(), output.end());
}

void calculateFrameSpectra(TriggerMetaData& frame, std::map<std::string, std::shared_ptr<RawFftInterface>>& cache) {
  for (auto& [path, node] : frame.getNodesMap()) {
    if (!node) {
      continue;
    }
    for (auto& [name, request] : node->getFftReqs()) {
      calculateRequest(name, *node, request, cache);
    }
  }
}

FftCalc::FftCalc(std::shared_ptr<MetaDataReadyQueue> ready, ExceptionCarrier& carrier,
                 std::chrono::milliseconds joinTimeout)
    : Runnable("FFTCalc", carrier, joinTimeout), ready_(std::move(ready)) {}

FftCalc::~FftCalc() = default;

void FftCalc::addRequest(const TriggerMetaDataPtr& frame, size_t limit) {
  processing_.push(frame, limit);
}

// A frame the worker holds at this moment is in neither queue and still reaches the ready queue
// afterwards.
void FftCalc::clearQueue() {
  processing_.clear();
  ready_->clear();
}

void FftCalc::requestStop() {
  Runnable::requestStop();
  processing_.close();
}

// The queue closes before Runnable::stop, so that a worker waiting in pop can leave run.
void FftCalc::stop() {
  Runnable::requestStop();
  processing_.close();
  Runnable::stop();
}

// Handles at most one frame per call and returns without pushing anything when pop yields none.
void FftCalc::run() {
  TriggerMetaDataPtr frame;
  if (processing_.pop(frame) != ChannelStatus::Taken || !frame) {
    return;
  }
  calculateFrameSpectra(*frame, transforms_);
  ready_->push(frame);
}

}  // namespace oxmira::detail
