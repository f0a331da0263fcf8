#pragma once
// Demodulator low-pass filter constants of one device family, and the conversion between a time
// constant in seconds and the filter coefficient code the instrument stores.
//
// Coefficient code: bit 17 selects the scale. Set: coefficient = magnitude / 2^18 (coarse); clear:
// magnitude / 2^30 (fine), where magnitude is the code with bit 17 cleared. Codes produced by tc2eps
// are fine codes 1 to 4097 and coarse codes 0x20002 to 0x3FFFF. Replacing a requested time constant
// by eps2tc(tc2eps(t)) gives the one the hardware will really use.

#include <cstdint>

#include "device/types/device_family.h"

namespace oxmira::hw {

struct TimeConstant {
  // Throws VXAPIException for a family without filter constants.
  explicit TimeConstant(DeviceFamily family);

  // Time constant in seconds of a coefficient code; a magnitude of 0 gives negative infinity.
  double eps2tc(std::uint32_t code) const;
  // The code whose time constant is nearest to `tc` (the longer one on a tie), clamped to the
  // family's range. A NaN request counts as shorter than the minimum.
  std::uint32_t tc2eps(double tc) const;
  // Whether the instrument cannot tell the two time constants apart.
  bool isEqual(double a, double b) const { return tc2eps(a) == tc2eps(b); }

  // Clock in Hz from which the filter rate clock / divider is derived.
  float clock;
  std::uint32_t divider;
  double minTc;
  // Time constant at which codes change from the coarse to the fine scale.
  double switchTc;
  double maxTc;
  std::uint32_t maxCode = 0x1FFFF;
  float coarseScale = 262144.0f;
  float fineScale = 1073741824.0f;
};

}  // namespace oxmira::hw
