#include "modules/scope/time_domain_scope_processor.h"

#include <cmath>

namespace oxmira {

namespace time_domain {

int sign(float x) {
  return (x > 0) - (x < 0);
}

}  // namespace time_domain

template <typename T>
ScopeResampler<T>::ScopeResampler(const CoreScopeWaveChannelView<T>& view, float shift, ResamplingMode mode)
    : view_(view),
      pchip_(mode == ResamplingMode::Pchip && view.size() >= 3),
      direct_(shift == 0.0F || view.size() < 2),
      position_(shift),
      forward_(shift > 0),
      lastInterval_(view.size() < 2 ? 0 : view.size() - 2) {
  if (direct_) {
    return;
  }
  secant_ = y(1) - y(0);
  if (pchip_) {
    nextSecant_ = y(2) - y(1);
    slope_ = endSlope(secant_, nextSecant_);
    nextSlope_ = interiorSlope(secant_, nextSecant_);
  }
}

template <typename T>
float ScopeResampler<T>::interiorSlope(float a, float b) {
  if ((a > 0 && b > 0) || (a < 0 && b < 0)) {
    return 2.0F / (1.0F / a + 1.0F / b);
  }
  return 0.0F;
}

template <typename T>
float ScopeResampler<T>::endSlope(float adjacent, float other) {
  const float e = (3.0F * adjacent - other) / 2.0F;
  if (time_domain::sign(e) != time_domain::sign(adjacent)) {
    return 0.0F;
  }
  if (time_domain::sign(adjacent) != time_domain::sign(other) && std::fabs(e) > std::fabs(3.0F * adjacent)) {
    return 3.0F * adjacent;
  }
  return e;
}

template <typename T>
float ScopeResampler<T>::next() {
  if (direct_) {
    return y(next_++);
  }
  const float t = position_;
  const float y0 = y(interval_);
  float x;
  if (pchip_) {
    const float d = secant_;
    const float m0 = slope_;
    const float m1 = nextSlope_;
    x = y0 + t * (m0 + t * ((3.0F * d - 2.0F * m0 - m1) + t * (m0 + m1 - 2.0F * d)));
  } else {
    x = y0 + (y(interval_ + 1) - y0) * t;
  }
  advance();
  return x;
}

template <typename T>
void ScopeResampler<T>::advance() {
  if (!forward_) {
    position_ += 1.0F;
    forward_ = position_ > 0;
    return;
  }
  const uint64_t k = interval_ + 1;
  if (k > lastInterval_) {
    position_ += 1.0F;
    return;
  }
  if (pchip_) {
    slope_ = nextSlope_;
    const float previous = secant_;
    secant_ = nextSecant_;
    if (k < lastInterval_) {
      nextSecant_ = y(k + 2) - y(k + 1);
      nextSlope_ = interiorSlope(secant_, nextSecant_);
    } else {
      nextSlope_ = endSlope(secant_, previous);
    }
  } else {
    secant_ = y(k + 1) - y(k);
  }
  interval_ = k;
}

template class ScopeResampler<int16_t>;
template class ScopeResampler<int32_t>;
template class ScopeResampler<float>;

TriggerAlignment triggerAlignment(const CoreScopeWave& segment) {
  const auto l = static_cast<int64_t>(segment.triggertimestamp - segment.firstsampletimestamp);
  const auto m = static_cast<double>(segment.dTicks());
  if (m == 0) {
    return {};
  }
  const float s = static_cast<float>(static_cast<double>(l) / m);
  TriggerAlignment alignment;
  alignment.shift = s - std::ceil(s - 0.5F - 0x1p-23F);
  alignment.ticks = static_cast<int64_t>(std::ceil(m * alignment.shift - 0.5 - 0x1p-52));
  return alignment;
}

void TimeDomainScopeProcessor::reset() {
  InPlaceScopeProcessor::reset();
  restartPending_ = true;
  recordCount_ = 0;
}

void TimeDomainScopeProcessor::process(const ScopeChunkPtr& chunk) {
  const CoreScopeWave& segment = chunk->data.back();
  if (!prepareProcessing(chunk, segment.totalsamples)) {
    return;
  }
  CoreScopeWave& target = record();
  const bool anyChannel = segment.enabledchannels > 0;
  TriggerAlignment alignment;
  if (settings_.averagerEnable && anyChannel) {
    alignment = triggerAlignment(segment);
    target.timestamp += static_cast<uint64_t>(alignment.ticks);
    target.firstsampletimestamp += static_cast<uint64_t>(alignment.ticks);
  }
  const uint64_t size = uint64_t{segment.totalsegments} * segment.totalsamples;
  for (size_t c = 0; c < 4; ++c) {
    if (segment.channelenable[c] == 0) {
      continue;
    }
    averagers_[c].apply(settings_, size, settings_.averagerRestart || restartPending_);
    target.channelscaling[c] = 1.0F;
    target.channeloffset[c] = 0.0;
    target.channelmath[c] = settings_.averagerEnable ? 1 : 0;
    selectAndAverage(static_cast<ResamplingMode>(settings_.averagerResamplingMode), segment, c, alignment.shift,
                     target);
  }
  if (anyChannel && uint64_t{segment.segmentnumber} + 1 == segment.totalsegments) {
    ++recordCount_;
    status_.averagerCount.set(recordCount_);
  }
  restartPending_ = false;
  finalizeTargetRecording(chunk);
}

bool TimeDomainScopeProcessor::selectAndAverage(ResamplingMode mode, const CoreScopeWave& segment,
                                                uint64_t channel, float shift, CoreScopeWave& record) {
  if (mode != ResamplingMode::Linear && mode != ResamplingMode::Pchip) {
    return false;
  }
  const uint8_t format = segment.sampleformat;
  if (format > 6 || format == 3) {
    return false;
  }
  const std::span<float> out = getTargetSpan(record, channel);
  const uint64_t base = uint64_t{segment.segmentnumber} * segment.totalsamples;
  const uint64_t end = std::min<uint64_t>(record.totalsamples, out.size());
  if (segment.samplecount == 0 || base >= end) {
    return true;
  }
  ScopeAverager& averager = averagers_[channel];
  forEachChannel(segment, [&](size_t c, const auto& view) {
    if (c != channel || view.empty()) {
      return;
    }
    using T = std::remove_cv_t<std::remove_reference_t<decltype(view[0])>>;
    const double rawScale = segment.channelscaling[c];
    const auto scale = static_cast<float>(std::isnan(rawScale) ? detail::defaultScaling<T>() : rawScale);
    const double rawOffset = segment.channeloffset[c];
    const auto offset = static_cast<float>(std::isnan(rawOffset) ? 0.0 : rawOffset);
    ScopeResampler<T> resampler(view, shift, mode);
    const uint64_t count = std::min<uint64_t>(segment.samplecount, view.size());
    for (uint64_t j = 0; j < count && base + j < end; ++j) {
      const float v = resampler.next() * scale + offset;
      out[base + j] = averager.average(base + j, v, recordCount_);
    }
  });
  return true;
}

}  // namespace oxmira
