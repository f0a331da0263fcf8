#pragma once
// The samples of each enabled channel of a scope wave, in either layout: channel after channel (sample formats
// 0 to 2) or interleaved sample by sample (formats 4 to 6, stride `enabledchannels`). The views never reach
// past the samples the wave holds or refers to: a wave whose header claims more gives shorter views.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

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

// The stored samples of type T of a wave: the referenced record samples or the owned vector.
template <typename T>
std::pair<const T*, size_t> storedSamples(const CoreScopeWave& wave) {
  const T* external = nullptr;
  if constexpr (std::is_same_v<T, int16_t>) {
    external = wave.externalInt16;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    external = wave.externalInt32;
  } else {
    external = wave.externalFloat;
  }
  if (external != nullptr) {
    return {external, wave.externalSampleCount};
  }
  const auto& owned = getData<T>(wave);
  return {owned.data(), owned.size()};
}

// The view of the channel that is the `position`-th enabled one, cut to `stored` samples.
template <typename T>
CoreScopeWaveChannelView<T> channelView(const T* data, size_t stored, size_t position, size_t channelSize,
                                        size_t enabled, bool interleaved) {
  if (!interleaved) {
    if (channelSize == 0 || position > stored / channelSize) {
      return {data, 1, 0};
    }
    const size_t start = position * channelSize;
    return {data + start, 1, std::min(channelSize, stored - start)};
  }
  const size_t stride = std::max<size_t>(enabled, 1);
  if (position >= stored) {
    return {data, stride, 0};
  }
  return {data + position, stride, std::min(channelSize, (stored - position + stride - 1) / stride)};
}

}  // namespace detail

// Calls `function(channel, view)` for each channel 0 to 3 whose `channelenable` is set, with the view of its
// samples (CoreScopeWaveChannelView of int16_t, int32_t or float by the sample format). Sample format 3 and
// formats above 6 throw Exception "Unknown scope sample format.".
template <typename Function>
void forEachChannel(const CoreScopeWave& wave, Function&& function) {
  const auto visit = [&](auto tag) {
    using T = decltype(tag);
    const auto [data, stored] = detail::storedSamples<T>(wave);
    const size_t channelSize = detail::getChannelSize(wave);
    size_t position = 0;
    for (size_t channel = 0; channel < 4; ++channel) {
      if (wave.channelenable[channel] == 0) {
        continue;
      }
      function(channel, detail::channelView<T>(data, stored, position, channelSize, wave.enabledchannels,
                                               wave.isInterleaved()));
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
