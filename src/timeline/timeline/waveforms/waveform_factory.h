#pragma once
// The waveform of a pulse from its JSON description: the first shape key of the description, in a fixed
// order, selects the shape; its value holds the shape's parameters (the samples for "vector").

#include <boost/json/fwd.hpp>
#include <chrono>
#include <memory>

#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

// The shape with the pulse's duration on the timing's grid (a vector waveform takes its length from its
// samples). The shape's parameters are read in a fixed order: the first missing one is refused with
// VXIOException "<shape key> element has no '<key>' value." before any value is read; a parameter or sample
// that is no number, and a parameter object that is no object, raise the JSON library's error.
// VXIOException "Encountered empty waveform." for an empty description, "Unknown Waveform." when no shape key
// is present, and the shapes' own refusals (amplitude, peak, width, samples off the grid or outside [-1, 1]).
std::unique_ptr<Waveform> waveformFactory(const boost::json::object& waveform, std::chrono::nanoseconds duration,
                                          const TimingInterface& timing);

}  // namespace oxmira::timelinelib
