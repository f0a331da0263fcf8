#pragma once
// The modulation of an element-list timeline: which kind of pulses its flow plays (one waveform or an
// in-phase and a quadrature waveform) and the AWG and signal generator settings the modulation needs.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "timeline/timeline/elements/pulse/pulse.h"
#include "utils/enum_string_mapping.h"
#include "utils/typed_value.h"

namespace oxmira {
class DeviceAccessInterface;
}

namespace oxmira::timelinelib {

enum class ModulationType : int64_t {
  None = 0,
  Real = 1,
  Complex = 3,
};

struct FrequencyTag {};
struct GainTag {};

class Modulation {
 public:
  // VXIOException for a gain of magnitude above 1.
  Modulation(ModulationType type, TypedValue<double, FrequencyTag> frequency, long long oscillator,
             TypedValue<double, GainTag> gain);
  // Frequency 1e8 Hz, oscillator 0, gain 1.
  Modulation(ModulationType type, bool rf);

  // Writes the AWG core's modulation and gain and, unless the type is none, routes the oscillator to the
  // core's signal generator and sets its frequency. A core without a signal generator is refused before
  // anything is written.
  void setNodes(DeviceAccessInterface& device, uint64_t awgCore) const;
  PulseType getPulseType() const;

  ModulationType getType() const { return type_; }
  double getFrequency() const { return frequency_.value(); }
  long long getOscillator() const { return oscillator_; }
  double getGain() const { return gain_.value(); }
  bool isRf() const { return rf_; }

 private:
  ModulationType type_;
  TypedValue<double, FrequencyTag> frequency_;
  long long oscillator_;
  TypedValue<double, GainTag> gain_;
  bool rf_;
};

// The signal generator of each AWG core that has one.
extern const std::map<uint64_t, uint64_t> awgCoreToGeneratorIndex;

// A modulation from its JSON object.
std::unique_ptr<Modulation> createModulation(const boost::json::object& modulation);

}  // namespace oxmira::timelinelib

namespace oxmira {
template <>
struct EnumStringMapping<timelinelib::ModulationType> {
  static std::span<const std::pair<timelinelib::ModulationType, std::string_view>> get();
};
}  // namespace oxmira
