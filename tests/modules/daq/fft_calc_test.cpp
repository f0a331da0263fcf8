// The FFT worker of the data acquisition module: transforms checked against a plain discrete Fourier
// transform, the trimming of NaN runs and the re-placing of the bins on the full frame's grid, preview lengths,
// the phase unwrapping, the refusals, and the worker thread's hand-over and stop.

#include "modules/daq/fft_calc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_capture.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace fft_calc_test {
namespace {

using detail::FftMetaData;
using detail::NodeTrigMetaData;
using detail::TriggerMetaData;
using logging::testing::LogCapture;

// Puts small frames through the spectrum calculation and compares the bins with a directly summed
// transform. Most tests build a frame with one request, adjust it, calculate, and read the result
// back from that same request, since the calculation writes into the frame. The last test hands
// such frames to the worker thread instead and collects them from its output queue. NaN marks
// missing samples on the way in and bins without a value on the way out, so the bin comparison
// handles it separately.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

// The plain transform of the values (imaginary parts in `y`, when given).
std::vector<std::complex<double>> dft(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  std::vector<std::complex<double>> bins(n);
  for (size_t k = 0; k < n; ++k) {
    for (size_t i = 0; i < n; ++i) {
      const std::complex<double> value(x[i], y.empty() ? 0.0 : y[i]);
      // The sum is not scaled; the code under test reports its factor of 1/n separately. For n =
      // 8, k = 1 and i = 2 the angle is -pi/2, so the sample is multiplied by -i.
      bins[k] += value * std::polar(1.0, -2.0 * kPi * static_cast<double>(k * i) / static_cast<double>(n));
    }
  }
  return bins;
}

// Only the sine is scaled, not the slope. Rows made with scales 1 and -2 are therefore not
// multiples of each other, and a swapped or dropped row shows up in the bins.
std::vector<double> ramp(size_t n, double scale) {
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) {
    values[i] = scale * std::sin(0.7 * static_cast<double>(i)) + 0.1 * static_cast<double>(i);
  }
  return values;
}

// A frame of one node with rows x and y and one request "s" of the given source.
struct OneRequestFrame {
  // The length of x sets the column count for both rows, so y needs the same length. Row 0 is x
  // and row 1 is y; a yIndex of 2 or more points past the rows.
  OneRequestFrame(const std::vector<double>& x, const std::vector<double>& y, SourceSelector source,
                  uint64_t yIndex = 1) {
    TriggerTime time;
    time.timestamp = 1000;
    frame = std::make_shared<TriggerMetaData>(time, 4, 0.0);
    node = &frame->getByPath("/dev1/demods/0/sample", 2, x.size());
    node->getResampledBuffer()[0] = x;
    node->getResampledBuffer()[1] = y;
    node->addFftReq("s", 1.0 / 60e6, 4, 0, yIndex, source, FftWindowType::Rectangular, kNaN, 0, 0.0, false);
  }
  FftMetaData& request() { return node->getFftReqs().at("s"); }
  void calculate() { detail::calculateFrameSpectra(*frame, cache); }

  std::shared_ptr<TriggerMetaData> frame;
  // Points into the frame, which owns the node, so it is valid only as long as the frame is held.
  NodeTrigMetaData* node = nullptr;
  std::map<std::string, std::shared_ptr<detail::RawFftInterface>> cache;
};

void expectBins(const std::vector<std::complex<double>>& got, const std::vector<std::complex<double>>& want,
                const std::string& what) {
  // A fatal failure leaves just this helper, which is enough to keep the loop below within both
  // vectors.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < want.size(); ++k) {
    // NaN never equals itself and would fail every comparison by distance, so such a bin is
    // checked for NaN in both parts.
    if (std::isnan(want[k].real())) {
      EXPECT_TRUE(std::isnan(got[k].real()) && std::isnan(got[k].imag())) << what << " bin " << k;
    } else {
      EXPECT_NEAR(got[k].real(), want[k].real(), 1e-9) << what << " bin " << k;
      EXPECT_NEAR(got[k].imag(), want[k].imag(), 1e-9) << what << " bin " << k;
    }
  }
}

TEST(DaqFft, SpectraOfCompleteAndTrimmedFrames) {
  const std::complex<double> nan(kNaN, kNaN);
  const std::vector<double> x = ramp(8, 1.0);
  const std::vector<double> y = ramp(8, -2.0);
  struct Case {
    const char* name;
    SourceSelector source;
    size_t lead;
    size_t trail;
    uint64_t fftSize;
    uint64_t resultSize;
  };
  // With one NaN at each end, 6 of 8 samples are transformed, but the result keeps the 8 bins of
  // the full frame. A real source has n / 2 + 1 bins, so 8 columns give 5.
  const Case cases[] = {
      {"complex, whole frame", SourceSelector::Complex, 0, 0, 8, 8},
      {"real, whole frame", SourceSelector::Plain, 0, 0, 8, 5},
      {"complex, one NaN at each end", SourceSelector::Complex, 1, 1, 6, 8},
      {"real, two NaN at the end", SourceSelector::Plain, 0, 2, 6, 5},
  };
  for (const Case& c : cases) {
    std::vector<double> rowX = x;
    std::vector<double> rowY = y;
    // The leading NaNs go into y and the trailing ones into x. A column counts as valid only if
    // both rows are, so the trimming has to combine the runs of the two rows.
    for (size_t i = 0; i < c.lead; ++i) {
      rowY[i] = kNaN;
    }
    for (size_t i = 0; i < c.trail; ++i) {
      rowX[7 - i] = kNaN;
    }
    OneRequestFrame frame(rowX, rowY, c.source);
    frame.calculate();
    const FftMetaData& r = frame.request();
    EXPECT_EQ(r.getFftSize(), c.fftSize) << c.name;
    EXPECT_EQ(r.getResultSize(), c.resultSize) << c.name;
    EXPECT_DOUBLE_EQ(r.getFftFactor(), 1.0 / static_cast<double>(c.fftSize)) << c.name;
    const std::vector<double> partX(x.begin() + static_cast<std::ptrdiff_t>(c.lead),
                                    x.end() - static_cast<std::ptrdiff_t>(c.trail));
    const std::vector<double> partY(y.begin() + static_cast<std::ptrdiff_t>(c.lead),
                                    y.end() - static_cast<std::ptrdiff_t>(c.trail));
    std::vector<std::complex<double>> want =
        dft(partX, c.source == SourceSelector::Complex ? partY : std::vector<double>());
    if (c.source == SourceSelector::Complex) {
      if (c.fftSize != 8) {
        // Positive frequencies first, negative ones at the end, NaN between.
        want = {want[0], want[1], want[2], nan, nan, want[3], want[4], want[5]};
      }
    } else {
      // The order matters. For 6 samples the first call cuts the mirrored half and leaves 4 bins,
      // and the second pads to 5 with one NaN. Padding first would leave a mirrored value in the
      // last bin.
      want.resize(c.fftSize / 2 + 1);
      want.resize(c.resultSize, nan);
    }
    expectBins(r.getFftResult(), want, c.name);
  }
}

TEST(DaqFft, FramesWithoutValidSamplesGiveNaNBins) {
  struct Case {
    const char* name;
    std::vector<double> x;
    std::vector<double> y;
  };
  // The NaNs of y count although the source is a plain one. In the last case column 2 is valid
  // only in x and column 3 only in y, so no column remains. The result still has its 4 / 2 + 1 = 3
  // bins, all without a value.
  const Case cases[] = {
      {"a row of only NaN", {kNaN, kNaN, kNaN, kNaN}, {1.0, 2.0, 3.0, 4.0}},
      {"runs of two rows that meet", {1.0, 2.0, kNaN, kNaN}, {kNaN, kNaN, 1.0, 2.0}},
      {"runs that overlap", {kNaN, kNaN, 1.0, kNaN}, {kNaN, kNaN, kNaN, 2.0}},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    OneRequestFrame frame(c.x, c.y, SourceSelector::Plain);
    frame.calculate();
    EXPECT_EQ(frame.request().getFftSize(), 0u) << c.name;
    ASSERT_EQ(frame.request().getFftResult().size(), 3u) << c.name;
    EXPECT_TRUE(std::isnan(frame.request().getFftResult()[0].real())) << c.name;
    EXPECT_NE(capture.text().find("No valid samples found. Skipped FFT calculation."), std::string::npos) << c.name;
  }
}

TEST(DaqFft, PreviewFramesTakeASubSampledLength) {
  struct Case {
    size_t cols;
    uint64_t previewLength;
    uint64_t length;
    uint64_t subSampling;
  };
  // Length times sub-sampling gives the column count. For 12 columns and a preview of 5, a step of
  // 2 would leave 6 samples, too many, so the step is 3 and the length 4. A preview length of 0
  // still gives one sample.
  for (const Case& c : {Case{8, 5, 4, 2}, Case{12, 5, 4, 3}, Case{12, 0, 1, 12}, Case{8, 0, 1, 8}}) {
    OneRequestFrame frame(ramp(c.cols, 1.0), ramp(c.cols, 1.0), SourceSelector::Plain);
    frame.node->setPreview(true);
    frame.node->setPreviewLength(c.previewLength);
    frame.calculate();
    EXPECT_EQ(frame.request().getFftSize(), c.length) << c.cols << " columns, preview " << c.previewLength;
    EXPECT_EQ(frame.request().getSubSampling(), c.subSampling) << c.cols << " columns, preview " << c.previewLength;
    EXPECT_EQ(frame.request().getFftResult().size(), c.length / 2 + 1);
  }
}

TEST(DaqFft, APhaseIsUnwrappedAndDetrendedAndOneSampleStaysFinite) {
  // 3.0 then -3.0 continues upward by 2 pi - 6; the line through the ends leaves (2 pi - 6) / 2 in the middle.
  OneRequestFrame jump({3.0, -3.0, -3.0}, {0, 0, 0}, SourceSelector::Phase);
  jump.calculate();
  ASSERT_EQ(jump.request().getFftResult().size(), 2u);
  // Bin 0 is the plain sum of the samples. Detrending makes both ends 0, so only the middle value
  // of about 0.142 is left.
  EXPECT_NEAR(jump.request().getFftResult()[0].real(), (2 * kPi - 6.0) / 2, 1e-12);
  // With a single column the first and last sample coincide, so a slope over n - 1 = 0 steps would
  // not be finite.
  OneRequestFrame single({2.0}, {0}, SourceSelector::FrequencyDeviation);
  single.calculate();
  ASSERT_EQ(single.request().getFftResult().size(), 1u);
  EXPECT_TRUE(std::isfinite(single.request().getFftResult()[0].real()));
}

TEST(DaqFft, TheWorkerTransformsQueuedFramesAndPassesBadOnesOn) {
  LogCapture capture;
  ExceptionCarrier carrier(8);
  auto ready = std::make_shared<detail::MetaDataReadyQueue>();
  auto worker = detail::FftCalc::makeShared(ready, carrier, std::chrono::milliseconds(2000));
  OneRequestFrame good(ramp(8, 1.0), ramp(8, 1.0), SourceSelector::Complex);
  // The y row of this request lies beyond the node's two rows.
  OneRequestFrame bad(ramp(8, 1.0), ramp(8, 1.0), SourceSelector::Complex, 2);
  // Both frames are queued before the worker starts, and the checks below expect them back in this
  // order.
  worker->addRequest(good.frame, 10);
  worker->addRequest(bad.frame, 10);
  worker->start();
  std::vector<detail::TriggerMetaDataPtr> out;
  // Polls for about two seconds at least before giving up, and ends early once both frames have
  // arrived.
  for (int i = 0; i < 2000 && out.size() < 2; ++i) {
    if (auto frame = ready->pop()) {
      out.push_back(frame);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], good.frame);
  EXPECT_EQ(good.request().getFftResult().size(), 8u);
  EXPECT_EQ(out[1], bad.frame);
  // A request with a bad row index keeps an empty result, unlike a frame without valid samples,
  // which gets NaN bins. The frame itself is still passed on, so a consumer has to expect both.
  EXPECT_TRUE(bad.request().getFftResult().empty());
  EXPECT_EQ(bad.request().getFftSize(), 0u);
  EXPECT_NE(capture.text().find("Source signal index out of bounds. Skipped FFT calculation."), std::string::npos);
  // Waiting on an empty queue, the worker stops at once.
  auto stopped = std::async(std::launch::async, [&worker] { worker->stop(); });
  // Stopping on another thread lets the test put a limit on the wait.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(worker->isRunning());
}

}  // namespace
}  // namespace fft_calc_test
}  // namespace oxmira
