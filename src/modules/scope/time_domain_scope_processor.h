#pragma once
// Mode 1 of the scope module: each assembled segment is aligned to its trigger with sub-sample precision
// (linear or PCHIP interpolation), scaled to physical values, averaged per channel over successive records
// and written into the target record as float samples.

#include <array>
#include <cstdint>

#include "modules/scope/scope_averager.h"
#include "modules/scope/scope_processor.h"
#include "nodes/common/core_scope_channels.h"

namespace oxmira {

// Raw samples of one channel resampled at positions j - 1 + shift (outputs j = 1, 2, ...), linearly or with
// a piecewise cubic Hermite interpolant (monotone slopes); both extrapolate from the first interval before
// the first sample and from the last after the last. A shift of 0, or fewer than two samples, copies the
// samples; PCHIP on two samples interpolates linearly (its slopes need three). One forward pass, O(1) state.
template <typename T>
class ScopeResampler {
 public:
  ScopeResampler(const CoreScopeWaveChannelView<T>& view, float shift, ResamplingMode mode);
  // The next output, in raw sample units.
  float next();

 private:
  float y(uint64_t i) const { return static_cast<float>(view_[i]); }
  static float interiorSlope(float a, float b);
  static float endSlope(float adjacent, float other);
  void advance();

  const CoreScopeWaveChannelView<T>& view_;
  bool pchip_;
  bool direct_;
  float position_;
  bool forward_;
  uint64_t next_ = 0;
  uint64_t interval_ = 0;
  uint64_t lastInterval_;
  float secant_ = 0;
  float nextSecant_ = 0;
  float slope_ = 0;
  float nextSlope_ = 0;
};

class TimeDomainScopeProcessor final : public InPlaceScopeProcessor {
 public:
  explicit TimeDomainScopeProcessor(const ScopeProcessorContext& context) : InPlaceScopeProcessor(context) {}

  void reset() override;
  void process(const ScopeChunkPtr& chunk) override;

  // Writes channel `channel` of `segment` into `record`; false for an unsupported resampling mode or sample
  // format (nothing written).
  bool selectAndAverage(ResamplingMode mode, const CoreScopeWave& segment, uint64_t channel, float shift,
                        CoreScopeWave& record);
  uint64_t recordCount() const { return recordCount_; }

 private:
  std::array<ScopeAverager, 4> averagers_;
  bool restartPending_ = true;
  uint64_t recordCount_ = 0;
};

// The trigger's position within a sample interval, in (-0.5, 0.5] samples, when averaging aligns records to
// their trigger; 0 otherwise. Also the ticks the record's timestamps move by.
struct TriggerAlignment {
  float shift = 0;
  int64_t ticks = 0;
};
TriggerAlignment triggerAlignment(const CoreScopeWave& segment);

}  // namespace oxmira
