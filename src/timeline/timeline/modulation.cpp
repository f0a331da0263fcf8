/*
 * Turns a modulation's JSON object into a `Modulation` and that object into device settings.
 * `createModulation` finds the type by its name; for none it reads only the `rf` flag, for the
 * others the frequency, oscillator and gain, and each case has its own constructor. The finished
 * object answers which pulse type applies and writes its nodes on request.
 */
#include "timeline/timeline/modulation.h"

#include <array>
#include <boost/json/object.hpp>
#include <cmath>

#include "errors/exception.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"

namespace oxmira {

std::span<const std::pair<timelinelib::ModulationType, std::string_view>>
EnumStringMapping<timelinelib::ModulationType>::get() {
  using timelinelib::ModulationType;
  static constexpr std::array<std::pair<ModulationType, std::string_view>, 3> names = {{
      {ModulationType::None, "none"},
      {ModulationType::Real, "real"},
      {ModulationType::Complex, "complex"},
  }};
  return names;
}

namespace timelinelib {

// Core 1, for example, modulates through generator 7. `setNodes` takes a core that is missing here
// as one without a generator.
const std::map<uint64_t, uint64_t> awgCoreToGeneratorIndex = {{0, 3}, {1, 7}};

Modulation::Modulation(ModulationType type, TypedValue<double, FrequencyTag> frequency, long long oscillator,
                       TypedValue<double, GainTag> gain)
    : type_(type), frequency_(frequency), oscillator_(oscillator), gain_(gain), rf_(false) {
  // The bounds themselves pass: 1.0 and -1.0 are accepted, 1.2 throws.
  if (std::fabs(gain.value()) > 1.0) {
    throwWithLocation(VXIOException("Modulation gain has to be between -1.0 and 1.0."));
  }
}

Modulation::Modulation(ModulationType type, bool rf)
    : type_(type), frequency_(1e8), oscillator_(0), gain_(1.0), rf_(rf) {}

void Modulation::setNodes(DeviceAccessInterface& device, uint64_t awgCore) const {
  const bool modulated = type_ != ModulationType::None;
  const auto generator = awgCoreToGeneratorIndex.find(awgCore);
  // A missing generator matters only with a modulation: type none on core 2 still goes on to write
  // its modulation and gain nodes.
  if (modulated && generator == awgCoreToGeneratorIndex.end()) {
    throwWithLocation(
        VXIOException(fmt::format("AWG core {} has no signal generator to modulate; use core 0 or 1.", awgCore)));
  }
  // The enumerator's own number goes to the device (0, 1 or 3), so renumbering `ModulationType`
  // changes what is written.
  device.set(fmt::format("raw/awgs/{}/modulation", awgCore), static_cast<long long>(type_));
  device.set(fmt::format("raw/awgs/{}/gain", awgCore), gain_.value());
  // Without a modulation `generator` may be the end iterator, so this return has to come before it
  // is dereferenced.
  if (!modulated) {
    return;
  }
  // With core 0 and oscillator 2 this sets `generators/3/oscselect` to 2, and further down
  // `oscs/2/freq` gets the frequency.
  device.set(fmt::format("generators/{}/oscselect", generator->second), oscillator_);
  if (type_ == ModulationType::Complex) {
    device.set(fmt::format("generators/{}/phaseshift", generator->second), 0.0);
  }
  device.set(fmt::format("oscs/{}/freq", oscillator_), frequency_.value());
}

PulseType Modulation::getPulseType() const {
  switch (type_) {
    case ModulationType::Complex:
      return PulseType::Complex;
    case ModulationType::Real:
      return PulseType::Real;
    default:
      // With type none there is no modulation to decide the pulse type, so the document's `rf`
      // flag does.
      return rf_ ? PulseType::Complex : PulseType::Real;
  }
}

std::unique_ptr<Modulation> createModulation(const boost::json::object& modulation) {
  if (!modulation.contains("type")) {
    throwWithLocation(VXIOException("Modulation object has to have a 'type' field."));
  }
  const std::string text = readString(modulation.at("type"));
  const auto type = doFromString<ModulationType>(text);
  if (!type) {
    throwWithLocation(VXIOException("Unknown modulation type '" + text + "'."));
  }
  if (*type == ModulationType::None) {
    if (!modulation.contains("rf")) {
      throwWithLocation(VXIOException("Modulation object has to have a 'rf' field when modulation is none."));
    }
    return std::make_unique<Modulation>(*type, modulation.at("rf").as_bool());
  }
  // Checked together so that the `at` calls below find their keys. A value of the wrong kind still
  // throws in `to_number`, as an oscillator of 1.5 does.
  if (!modulation.contains("frequency") || !modulation.contains("oscillator") || !modulation.contains("gain")) {
    throwWithLocation(VXIOException(
        "Modulation object has to have a 'frequency', 'oscillator' and 'gain' field when modulation is not none."));
  }
  const double frequency = modulation.at("frequency").to_number<double>();
  const auto oscillator = modulation.at("oscillator").to_number<int64_t>();
  const double gain = modulation.at("gain").to_number<double>();
  return std::make_unique<Modulation>(*type, TypedValue<double, FrequencyTag>(frequency), oscillator,
                                      TypedValue<double, GainTag>(gain));
}

}  // namespace timelinelib
}  // namespace oxmira
