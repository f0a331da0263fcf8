/*
 * Plays a short wait and then resets the oscillators given by a bit mask. The wait is delegated to
 * a contained delay, while the element carries the same length itself, so that durations and event
 * times include it. The factory turns oscillator names into the mask through the name table.
 */
#include "timeline/timeline/elements/osc_phase/reset_oscillator_phase.h"

#include <array>
#include <boost/json/object.hpp>

#include "errors/exception.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/event_list.h"

namespace oxmira {

std::span<const std::pair<timelinelib::OscillatorMask, std::string_view>>
EnumStringMapping<timelinelib::OscillatorMask>::get() {
  using timelinelib::OscillatorMask;
  // The table is static, so the returned span stays valid after the call.
  static constexpr std::array<std::pair<OscillatorMask, std::string_view>, 9> names = {{
      {OscillatorMask::Osc0, "osc0"},
      {OscillatorMask::Osc1, "osc1"},
      {OscillatorMask::Osc2, "osc2"},
      {OscillatorMask::Osc3, "osc3"},
      {OscillatorMask::Osc4, "osc4"},
      {OscillatorMask::Osc5, "osc5"},
      {OscillatorMask::Osc6, "osc6"},
      {OscillatorMask::Osc7, "osc7"},
      {OscillatorMask::Oscs, "oscs"},
  }};
  return names;
}

namespace timelinelib {

namespace {
constexpr std::chrono::nanoseconds kResetWait{64};
}  // namespace

ResetOscillatorPhase::ResetOscillatorPhase(OscillatorMask mask, const TimingInterface& timing)
    : Element(kResetWait, timing), mask_(static_cast<int32_t>(mask)), delay_(kResetWait, timing) {}

std::string ResetOscillatorPhase::getExecutionCode() const {
  return delay_.getExecutionCode() + fmt::format("\nresetOscPhase({});", mask_);
}

void ResetOscillatorPhase::addEntryToEventList(EventList& list) const {
  // Just the delay's entry is taken, not its time step: the base class advances the time by this
  // element's samples, and calling the delay's updateEventList would count the wait twice.
  delay_.addEntryToEventList(list);
  list.addEntry("resetOscPhase", timing_.timeToSamples(std::chrono::nanoseconds(0)),
                {{"value", boost::json::value(static_cast<int64_t>(mask_))}});
}

std::unique_ptr<ResetOscillatorPhase> createResetOscillatorPhase(const boost::json::object& element,
                                                                 const TimingInterface& timing) {
  checkRequiredValues({"oscillators"}, element, "ResetOscillatorPhase");
  const auto& oscillators = element.at("oscillators").as_array();
  if (oscillators.empty()) {
    throwWithLocation(VXIOException("Value for 'oscillators' cannot be empty."));
  }
  int32_t mask = 0;
  for (const auto& item : oscillators) {
    const std::string name = readString(item);
    const auto oscillator = doFromString<OscillatorMask>(name);
    if (!oscillator) {
      throwWithLocation(
          VXIOException("Unknown oscillator in ResetOscillatorPhase: '" + name + "'."));
    }
    // Bits are combined with OR, so osc0, osc2 and osc0 again give 1 | 4 | 1 = 5, and "oscs" sets
    // all eight.
    mask |= static_cast<int32_t>(*oscillator);
  }
  // The enum has a fixed underlying type, so a combination without an enumerator of its own, such
  // as 5, is a valid value.
  return std::make_unique<ResetOscillatorPhase>(static_cast<OscillatorMask>(mask), timing);
}

}  // namespace timelinelib
}  // namespace oxmira
