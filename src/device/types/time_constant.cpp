/*
 * Turns time constants into coefficient codes and back for the filter rate of one device family.
 * The constructor looks up clock and divider and derives from them the limits that tc2eps later
 * clamps to. tc2eps computes the exact coefficient, takes the codes on either side of it and lets
 * eps2tc decide which lies nearer, so both directions rest on one formula.
 */
#include "device/types/time_constant.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "errors/exception.h"

namespace oxmira::hw {
namespace {

constexpr std::uint32_t kCoarseBit = 0x20000;
constexpr std::uint32_t kSwitchFineCode = 4097;

struct FilterClock {
  float clock;
  std::uint32_t divider;
};

FilterClock filterClockOf(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::Nx4:
      return {210000000.0f, 114};
    case DeviceFamily::Rmd:
    case DeviceFamily::Wkfeb:
      return {1800000000.0f, 128};
    case DeviceFamily::Pz:
      return {60000000.0f, 14};
    case DeviceFamily::Kvt:
    case DeviceFamily::Dxr:
      return {2000000000.0f, 40};
    case DeviceFamily::Blq:
      return {4000000000.0f, 80};
    case DeviceFamily::None:
    case DeviceFamily::Zelm:
    case DeviceFamily::Hwmock:
    case DeviceFamily::Kvtgib:
    case DeviceFamily::Mirv:
      OXMIRA_THROW(VXAPIException("Unable to set h/w time constants for family " + toString(family) + "."));
    case DeviceFamily::Unknown:
      OXMIRA_THROW(VXAPIException("Unable to set h/w time constants for unknown family."));
  }
  // Reached for a value that none of the cases names.
  OXMIRA_THROW(VXAPIException("Unable to set h/w time constants for unknown family " +
                              std::to_string(static_cast<std::uint32_t>(family)) + "."));
}

// Time constant of a filter coefficient at the given update rate.
double tcOfCoefficient(double coefficient, double rate) {
  return -1.0 / std::log(1.0 - coefficient) / rate;
}

}  // namespace

TimeConstant::TimeConstant(DeviceFamily family) {
  const FilterClock fc = filterClockOf(family);
  clock = fc.clock;
  divider = fc.divider;
  const double rate = static_cast<double>(clock) / divider;
  // For Rmd the rate is 1.8 GHz / 128 = 14.0625 MHz, which gives about 102.6 ns, 18.6 ms and 76.4
  // s for the three limits.
  minTc = tcOfCoefficient(131071.0 / 262144.0, rate);
  switchTc = tcOfCoefficient(4097.0 / 1073741824.0, rate);
  maxTc = tcOfCoefficient(1.0 / 1073741824.0, rate);
}

double TimeConstant::eps2tc(std::uint32_t code) const {
  const std::uint32_t magnitude = code & ~kCoarseBit;
  const double coefficient = (code & kCoarseBit) != 0 ? std::ldexp(static_cast<double>(magnitude), -18)
                                                      : std::ldexp(static_cast<double>(magnitude), -30);
  return tcOfCoefficient(coefficient, static_cast<double>(clock) / divider);
}

std::uint32_t TimeConstant::tc2eps(double tc) const {
  // Clamp first so that no NaN or infinity reaches the integer conversions below.
  if (std::isnan(tc) || tc < minTc) {
    tc = minTc;
  } else {
    tc = std::min(tc, maxTc);
  }
  const double x = 1.0 - std::exp(-static_cast<double>(divider) / (tc * static_cast<double>(clock)));
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  if (tc >= switchTc) {
    // A larger code means a shorter time constant, so truncation makes lo the longer neighbour and
    // hi the shorter one.
    lo = std::min<std::uint32_t>(maxCode, static_cast<std::uint32_t>(x * static_cast<double>(fineScale)));
    hi = lo < maxCode - 1 ? lo + 1 : lo;
    // At maxTc rounding can truncate to 0, whose time constant is negative infinity, so the
    // smallest code used is 1.
    lo = lo == 0 ? 1 : lo;
  } else {
    const std::uint32_t c =
        std::min<std::uint32_t>(maxCode, static_cast<std::uint32_t>(x * static_cast<double>(coarseScale)));
    hi = (c < maxCode - 1 ? c + 1 : c) | kCoarseBit;
    // Coarse 1 equals fine 4096 (1/2^18 = 4096/2^30), so the neighbour below coarse 2 is written
    // as fine 4097.
    lo = c == 1 ? kSwitchFineCode : (c | kCoarseBit);
  }
  hi = hi == 0 ? 1 : hi;
  const double tcLo = eps2tc(lo);
  const double tcHi = eps2tc(hi);
  return tcLo - tc > tc - tcHi ? hi : lo;
}

}  // namespace oxmira::hw
