#pragma once
// Mode 3 of the scope module: each assembled segment is transformed channel by channel with a windowed real
// FFT in single precision, scaled to amplitude, power or spectral density, averaged per channel over
// successive records (on power values) and written into the target record, B = totalsamples / 2 + 1 bins
// per segment.

#include <array>
#include <cstdint>
#include <span>

#include "modules/common/fft_window.h"
#include "modules/scope/scope_averager.h"
#include "modules/scope/scope_processor.h"

namespace oxmira {

// The output stage of one channel and one segment: the FFT's single-sided magnitudes turned into scaled,
// averaged values. Shared by the scope wave and the vector processing.
class RealFftScopeDataProcessor {
 public:
  RealFftScopeDataProcessor(const RealToComplexFloatFft& fft, const ScopeSettings& settings,
                            SegmentAverager segmentAverager, uint64_t recordCount)
      : fft_(fft), settings_(settings), segmentAverager_(segmentAverager), recordCount_(recordCount) {}

  // Fills up to N / 2 + 1 values of `target` from the transform of length N with sample interval `dt`.
  void fillTarget(std::span<float> target, double dt, const FftWindow& window);

 private:
  const RealToComplexFloatFft& fft_;
  const ScopeSettings& settings_;
  SegmentAverager segmentAverager_;
  uint64_t recordCount_;
};

class RealFftScopeProcessor final : public InPlaceScopeProcessor {
 public:
  explicit RealFftScopeProcessor(const ScopeProcessorContext& context) : InPlaceScopeProcessor(context) {}

  void reset() override;
  void process(const ScopeChunkPtr& chunk) override;
  uint64_t recordCount() const { return recordCount_; }

 private:
  void doRealFft(const CoreScopeWave& segment, CoreScopeWave& record, uint64_t bins);

  bool restartPending_ = true;
  RealToComplexFloatFft fft_;
  FftWindowCache windowCache_;
  std::array<ScopeAverager, 4> averagers_;
  uint64_t recordCount_ = 0;
};

}  // namespace oxmira
