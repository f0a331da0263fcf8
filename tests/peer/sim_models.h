#pragma once
// The instrument models of the simulated device: what `features/devtype` says, the family, the
// frequency and time-constant limits published under `system/properties`, and the demodulator
// filter whose coefficient codes decide which time constants the instrument can realise.
//
// A model of a family without filter constants keeps a time constant as it is set (within the
// limits). Any other model text gives a generic model: the text as device type, family "unknown".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxmira::testpeer {

// The demodulator low-pass filter of a family: it updates at `clock` / `divider` per second and
// stores its coefficient as a 17-bit magnitude on a coarse (2^-18) or a fine (2^-30) scale.
struct FilterClock {
  double clock = 0;
  uint32_t divider = 1;
};

struct DeviceModel {
  std::string name;      // the device type text, such as "RMDEN"
  std::string family;    // "RMD"; "unknown" for a text no family begins
  std::string options;   // `features/options`, one option per line
  double minFrequency = 0;
  double maxFrequency = 6e8;
  bool negativeFrequency = true;
  std::optional<FilterClock> filter;
  double sampleClock = 1.8e9;  // `raw/system/sampleclk`
  bool multiband = false;      // signal inputs with RF paths and synthesizer centre frequencies
  // Over Cap'n Proto, PID and boxcar streams go as the newest family's vectors.
  bool resultVectors = false;

  double minTimeConstant() const;
  double maxTimeConstant() const;
  // The time constant the instrument applies when asked for `tc`: the nearest one its filter
  // coefficients give, within the limits.
  double applyTimeConstant(double tc) const;
};

// The model of a device type text (any letter case); never fails, see above.
DeviceModel modelOf(std::string_view text);
// The model a device gets when none is named: NX4 on an NX4-family server, else RMDEN.
std::string_view defaultModelName(bool nx4Server);

// The coefficient codes of a filter: a code's time constant, and the code nearest to a time
// constant (on a tie the longer one).
double codeToTimeConstant(const FilterClock& filter, uint32_t code);
uint32_t timeConstantToCode(const FilterClock& filter, double tc);

}  // namespace oxmira::testpeer
