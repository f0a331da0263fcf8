#pragma once
// Resets the phase of a set of oscillators after a fixed wait of 64 ns.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "timeline/timeline/elements/delay/delay.h"
#include "utils/enum_string_mapping.h"

namespace oxmira::timelinelib {

// Bit set of oscillators.
enum class OscillatorMask : int32_t {
  Osc0 = 1,
  Osc1 = 2,
  Osc2 = 4,
  Osc3 = 8,
  Osc4 = 16,
  Osc5 = 32,
  Osc6 = 64,
  Osc7 = 128,
  // All eight.
  Oscs = 255,
};

class ResetOscillatorPhase : public Element {
 public:
  ResetOscillatorPhase(OscillatorMask mask, const TimingInterface& timing);

  std::string getDefinitionCode() const override { return {}; }
  std::string getExecutionCode() const override;
  std::string getResetVariablesCode() const override { return {}; }
  void setNodes(DeviceAccessInterface& /*device*/, unsigned long /*awgIndex*/) const override {}
  void addEntryToEventList(EventList& list) const override;

 private:
  int32_t mask_;
  Delay delay_;
};

// Requires "oscillators", a non-empty array of oscillator names; repeated names are harmless.
std::unique_ptr<ResetOscillatorPhase> createResetOscillatorPhase(const boost::json::object& element,
                                                                 const TimingInterface& timing);

}  // namespace oxmira::timelinelib

namespace oxmira {
template <>
struct EnumStringMapping<timelinelib::OscillatorMask> {
  static std::span<const std::pair<timelinelib::OscillatorMask, std::string_view>> get();
};
}  // namespace oxmira
