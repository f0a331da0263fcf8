#pragma once
// The samples of each enabled channel of a scope wave, in either layout: channel after channel (sample formats
// 0 to 2) or interleaved sample by sample (formats 4 to 6, stride `enabledchannels`). The views never reach
// past the samples the wave holds or refers to: a wave whose header claims more gives shorter views.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "errors/exception.h"
#include "nodes/common/core_scope_wave.h"

namespace oxmira {

// Sample i of one channel, `stride` apart in the wave's storage.
template <typename T>
struct CoreScopeWaveChannelView {
  const T* data = nullptr;
  size_t stride = 1;
  size_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  T operator[](size_t i) const { return data[i * stride]; }
};

namespace detail {

// The view of the `position`-th enabled channel of interleaved samples, `stride` apart, cut to the stored ones.
template <typename T>
CoreScopeWaveChannelView<T> interleavedChannelView(std::span<const T> stored, size_t position, size_t channelSize,
                                                   size_t stride) {
  if (position >= stored.size()) {
    return {stored.data(), stride, 0};
  }
  return {stored.data() + position, stride, std::min(channelSize, (stored.size() - position + stride - 1) / stride)};
}

}  // namespace detail

// Calls `function(channel, view)` for each channel 0 to 3 whose `channelenable` is set, with the view of its
// samples (CoreScopeWaveChannelView of int16_t, int32_t or float by the sample format). Sample format 3 and
// formats above 6 throw Exception "Unknown scope sample format.".
template <typename Function>
void forEachChannel(const CoreScopeWave& wave, Function&& function) {
  const auto visit = [&](auto tag) {
    using T = decltype(tag);
    const std::span<const T> stored = getStoredSamples<T>(wave);
    const size_t channelSize = detail::getChannelSize(wave);
    const size_t stride = std::max<size_t>(wave.enabledchannels, 1);
    size_t position = 0;
    for (size_t channel = 0; channel < 4; ++channel) {
      if (wave.channelenable[channel] == 0) {
        continue;
      }
      if (wave.isInterleaved()) {
        function(channel, detail::interleavedChannelView(stored, position, channelSize, stride));
      } else {
        const std::span<const T> samples = getChannelSamples<T>(wave, channel);
        function(channel, CoreScopeWaveChannelView<T>{samples.data(), 1, samples.size()});
      }
      ++position;
    }
  };
  switch (wave.sampleformat) {
    case 0:
    case 4:
      visit(int16_t{});
      break;
    case 1:
    case 5:
      visit(int32_t{});
      break;
    case 2:
    case 6:
      visit(float{});
      break;
    default:
      throwWithLocation(Exception("Unknown scope sample format."));
  }
}

}  // namespace oxmira
