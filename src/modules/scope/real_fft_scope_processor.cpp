/*
 * Turns complete time segments into averaged spectra in the target record. `process` has the
 * record prepared, `doRealFft` windows and transforms one channel after the other through the
 * shared `fft_`, and `fillTarget` scales and averages the bins. The averages live in `averagers_`
 * across records; `recordCount_` and `restartPending_` carry the averaging state from one segment
 * to the next.
 */
#include "modules/scope/real_fft_scope_processor.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "nodes/common/core_scope_channels.h"

namespace oxmira {

void RealFftScopeDataProcessor::fillTarget(std::span<float> target, double dt, const FftWindow& window) {
  const uint64_t n = fft_.size();
  const uint64_t bins = n / 2 + 1;
  const double gain = window.gain(settings_.fftPowerCompensation);
  const auto resolution = static_cast<float>(0.5 / (static_cast<double>(bins) * dt));
  const double scale = 1.0 / (gain * static_cast<double>(n));
  const uint64_t count = std::min<uint64_t>(target.size(), bins);
  for (uint64_t i = 0; i < count; ++i) {
    const auto a = static_cast<float>(fft_.r(i) * scale);
    // Squares are averaged, so the root for amplitude output comes last: p = 9 gives 9 as power
    // and 3 as amplitude.
    float p = segmentAverager_.average(i, a * a, recordCount_);
    if (settings_.fftSpectralDensity) {
      p /= resolution;
    }
    target[i] = settings_.fftPower ? p : std::sqrt(p);
  }
}

void RealFftScopeProcessor::reset() {
  InPlaceScopeProcessor::reset();
  // The averagers are not touched here; the flag makes the next `doRealFft` restart them.
  restartPending_ = true;
  recordCount_ = 0;
}

void RealFftScopeProcessor::process(const ScopeChunkPtr& chunk) {
  const CoreScopeWave& segment = chunk->data.back();
  const uint64_t bins = segment.totalsamples / 2 + 1;
  if (!prepareProcessing(chunk, bins)) {
    return;
  }
  doRealFft(segment, record(), bins);
  restartPending_ = false;
  finalizeTargetRecording(chunk);
}

void RealFftScopeProcessor::doRealFft(const CoreScopeWave& segment, CoreScopeWave& record, uint64_t bins) {
  const uint64_t size = uint64_t{segment.totalsegments} * bins;
  forEachChannel(segment, [&](size_t c, const auto& view) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(view[0])>>;
    ScopeAverager& averager = averagers_[c];
    // Sized for all segments of the record, and done before the early return below so that a
    // channel without samples restarts too.
    averager.apply(settings_, size, settings_.averagerRestart || restartPending_);
    // Scaling and offset already go into the samples before the transform, so the record carries
    // neutral values.
    record.channelscaling[c] = 1.0F;
    record.channeloffset[c] = 0.0;
    record.channelmath[c] = settings_.averagerEnable ? 3 : 2;
    const std::span<float> channel = getTargetSpan(record, c);
    // With 1024 samples per segment there are 513 bins, so segment 2 starts at 1026.
    const uint64_t start = uint64_t{segment.segmentnumber} * bins;
    const uint64_t n = view.size();
    if (n == 0 || start >= channel.size()) {
      return;
    }
    const double rawScale = segment.channelscaling[c];
    // NaN stands for a missing factor; let through, it would spread to every bin.
    const auto scale = static_cast<float>(std::isnan(rawScale) ? detail::defaultScaling<T>() : rawScale);
    const double rawOffset = segment.channeloffset[c];
    const auto offset = static_cast<float>(std::isnan(rawOffset) ? 0.0 : rawOffset);
    fft_.resize(n);
    const std::shared_ptr<const FftWindow> window =
        windowCache_.getFftWindow(static_cast<FftWindowType>(settings_.fftWindow), n);
    for (uint64_t i = 0; i < n; ++i) {
      const float x = static_cast<float>(view[i]) * scale + offset;
      fft_.setInput(i, static_cast<float>(window->w(i) * static_cast<double>(x)));
    }
    fft_.perform();
    RealFftScopeDataProcessor stage(fft_, settings_, SegmentAverager(averager, bins, segment.segmentnumber),
                                    recordCount_);
    stage.fillTarget(channel.subspan(start, std::min<uint64_t>(bins, channel.size() - start)), segment.dt,
                     *window);
  });
  if (uint64_t{segment.segmentnumber} + 1 == segment.totalsegments) {
    // Counted after the last segment only, so all segments of a record are averaged with the same
    // count.
    ++recordCount_;
    status_.averagerCount.set(recordCount_);
  }
}

}  // namespace oxmira
