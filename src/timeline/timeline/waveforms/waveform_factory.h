#pragma once
// The waveform of a pulse from its JSON description: the first shape key of the description, in a fixed
// order, selects the shape; its value holds the shape's parameters (the samples for "vector").

#include <boost/json/fwd.hpp>
#include <chrono>
#include <memory>

#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

// The shape with the pulse's duration on the timing's grid. VXIOException "Encountered empty waveform."
// for an empty description and "Unknown Waveform." when no shape key is present; a shape that this build
// does not generate yet is refused with VXIOException naming it.
std::unique_ptr<Waveform> waveformFactory(const boost::json::object& waveform, std::chrono::nanoseconds duration,
                                          const TimingInterface& timing);

}  // namespace oxmira::timelinelib
