/*
 * Puts a requested time on the device's sample grid and supplies the default event-list update, in
 * which an element adds its entry at the current time and then moves the time on by its samples.
 */
#include "timeline/timeline/elements/common/element.h"

#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/event_list.h"

namespace oxmira::timelinelib {

// duration_ is computed from samples_, so samples_ must stay declared first in the class.
Duration::Duration(std::chrono::nanoseconds requested, const TimingInterface& timing)
    : samples_(timing.adjustSamplesToGrid(timing.timeToSamples(requested))),
      duration_(timing.samplesToTime(samples_)),
      timing_(timing) {
  checkDurationChanged(requested, duration_, "duration");
}

Duration::Duration(const TimingInterface& timing) : timing_(timing) {}

std::chrono::nanoseconds Duration::getDuration(uint64_t iterations) const {
  return wrappingProduct(iterations, duration_);
}

void Element::updateEventList(EventList& list) const {
  addEntryToEventList(list);
  list.addTime(samples_);
}

void Element::updateEventList(EventList& list, unsigned long /*iteration*/) const {
  updateEventList(list);
}

}  // namespace oxmira::timelinelib
