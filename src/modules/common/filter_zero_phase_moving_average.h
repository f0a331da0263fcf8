#pragma once
// A centred moving average: each output is the mean of the inputs within half a window on both sides, the
// window narrowing towards both ends so that the first and last samples pass unchanged. No phase shift.

#include <complex>
#include <cstdint>
#include <vector>

namespace oxmira {

struct FilterZeroPhaseMovingAverage {
  // y becomes the smoothed x (same length). x shorter than the window is copied to y unchanged (logged).
  void applyInternal(const std::vector<std::complex<double>>& x, std::vector<std::complex<double>>& y) const;

  uint32_t windowLength = 5;  // N = 2 * ahead + 1
  uint32_t ahead = 2;         // samples on either side of the centre
  uint32_t slideStart = 3;    // ahead + 1: the first index at which the full window slides
};

}  // namespace oxmira
