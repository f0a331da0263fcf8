/*
 * Makes a waveform from explicit samples, deriving its duration from their count once that count
 * has been found to lie on the grid.
 */
#include "timeline/timeline/waveforms/vector_waveform.h"

#include "errors/exception.h"

namespace oxmira::timelinelib {

namespace {

std::chrono::nanoseconds vectorDuration(size_t count, const TimingInterface& timing) {
  const uint64_t samples = count;
  const uint64_t onGrid = timing.adjustSamplesToGrid(samples);
  // A count off the grid is refused, not padded; the adjusted count only serves as the proposal in
  // the message.
  if (onGrid != samples) {
    throwWithLocation(VXIOException(fmt::format(
        "The number of samples in the waveform vector is not a multiple of the sample resolution. A possible "
        "waveform length is {} samples.",
        onGrid)));
  }
  return timing.samplesToTime(samples);
}

}  // namespace

// std::move is only a cast and the base constructor takes an rvalue reference, so samples.size()
// still sees the full vector whichever argument is evaluated first.
VectorWaveform::VectorWaveform(std::vector<double>&& samples, const TimingInterface& timing)
    : Waveform(vectorDuration(samples.size(), timing), std::move(samples), timing) {}

// The temporary copy binds to the rvalue constructor, so the caller's samples stay untouched.
VectorWaveform::VectorWaveform(std::span<const double> samples, const TimingInterface& timing)
    : VectorWaveform(std::vector<double>(samples.begin(), samples.end()), timing) {}

std::string VectorWaveform::getWaveformCode() const {
  return "placeholder(" + samples() + ")";
}

}  // namespace oxmira::timelinelib
