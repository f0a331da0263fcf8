/*
 * Builds, grows, compares and serialises interleaved multi-channel samples with their markers.
 * `samples` and `markers` grow in step, and `length` is recomputed from the sample count after
 * appends. A placeholder instead carries a `length` its arrays do not back until `checkAllocation`
 * fills them, so code that reads samples must call that first, as `append` does for its argument.
 */
#include "vxAWG/vxAWGUtils/signal.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

namespace oxmira {

// `markers` is sized from the member `samples`, which works because `samples` is declared, and so
// initialised, first.
Signal::Signal(SampleValues values, uint16_t channels)
    : samples(std::move(values)), markers(samples.size(), 0), markerBits(channels, 0), channels(channels) {
  updateLength();
}

Signal::Signal(std::size_t n) : length(n) {
  samples.reserve(n);
  markers.reserve(n);
}

Signal::Signal(std::size_t total, double value, uint8_t markerValue, uint16_t channels)
    : samples(total, value),
      markers(total, markerValue),
      markerBits(channels, markerValue),
      channels(channels) {
  updateLength();
}

Signal::Signal(ReserveOnly, uint64_t length, MarkerBitsPerChannel bits)
    : markerBits(std::move(bits)),
      channels(static_cast<uint16_t>(markerBits.size())),
      deferredAllocation(true),
      length(length) {}

// The parameter `bits` is moved from before `channels` is set, so the count is read from the
// member `markerBits`.
Signal::Signal(uint64_t length, MarkerBitsPerChannel bits)
    : markerBits(std::move(bits)), channels(static_cast<uint16_t>(markerBits.size())), length(length) {
  samples.reserve(length * channels);
  markers.reserve(length * channels);
}

Signal::Signal(SampleValues values, SampleMarkers marker, std::vector<uint8_t> markerBits, uint16_t channels,
               bool reserveOnly, uint64_t length)
    : samples(std::move(values)),
      markers(std::move(marker)),
      markerBits(std::move(markerBits)),
      channels(channels),
      deferredAllocation(reserveOnly),
      length(length) {}

Signal::Signal(SampleValues values, SampleMarkers marker, MarkerBitsPerChannel bits)
    : samples(std::move(values)),
      markers(std::move(marker)),
      markerBits(std::move(bits)),
      channels(static_cast<uint16_t>(markerBits.size())) {
  updateLength();
}

void Signal::append(double value, uint8_t markerValue) {
  // The size before the push is the index of the new sample, and its remainder is the channel: on
  // two channels the third sample, index 2, belongs to channel 0. `length` counts complete frames,
  // so it is 1 after that sample and 2 after the fourth.
  if (!markerBits.empty()) markerBits[samples.size() % markerBits.size()] |= markerValue;
  samples.push_back(value);
  markers.push_back(markerValue);
  updateLength();
}

void Signal::append(Signal& other) {
  if (other.length == 0) return;
  // Fills `other` itself if it is a placeholder, which is why the parameter is not const.
  other.checkAllocation();
  samples.append(other.samples);
  markers.append(other.markers);
  for (std::size_t c = 0; c < std::min(markerBits.size(), other.markerBits.size()); ++c) {
    markerBits[c] |= other.markerBits[c];
  }
  updateLength();
}

void Signal::checkAllocation() {
  // The flag stays set after filling. A second call finds the arrays large enough and changes
  // nothing, unless `length` has grown meanwhile.
  if (!deferredAllocation) return;
  const uint64_t count = uint64_t{channels} * length;
  if (samples.size() < count) samples.resize(count, 0.0);
  if (markers.size() < count) markers.resize(count, 0);
}

void Signal::resizeSamples(uint64_t n) {
  // For a placeholder only `length` changes, and a later `checkAllocation` uses the new value.
  // Otherwise, interleaving makes a cut drop whole frames from the end: n = 3 on two channels
  // keeps the first six values.
  if (!deferredAllocation) {
    samples.resize(n * channels, 0.0);
    markers.resize(n * channels, 0);
  }
  length = n;
}

bool Signal::operator==(const Signal& other) const {
  // Comes first because the loop indexes both sides by this signal's size.
  if (samples.size() != other.samples.size()) return false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Written so that a NaN on either side fails.
    if (!(std::abs(samples[i] - other.samples[i]) <= 1e-12 * std::abs(other.samples[i]) + 1e-12))
      return false;
  }
  // `deferredAllocation` counts too: a placeholder filled with zeros differs from an ordinary
  // signal holding the same zeros.
  return markers == other.markers && markerBits == other.markerBits && channels == other.channels &&
         deferredAllocation == other.deferredAllocation && length == other.length;
}

namespace signal_detail {

boost::json::array jsonArray(const auto& values) {
  boost::json::array array;
  array.reserve(values.size());
  for (const auto value : values) array.emplace_back(value);
  return array;
}

template <class Bytes>
Bytes lowBytes(const boost::json::value& json) {
  Bytes bytes;
  for (const boost::json::value& element : json.as_array()) {
    // Keeps the low eight bits: 300 is read as 44.
    bytes.push_back(static_cast<uint8_t>(element.to_number<uint64_t>()));
  }
  return bytes;
}

}  // namespace signal_detail

boost::json::value Signal::toJson() const {
  // `length` is stored on its own because a placeholder's cannot be worked out from its empty
  // arrays.
  return boost::json::object{{"length", length},
                             {"channels", channels},
                             {"reserveOnly", deferredAllocation},
                             {"data", signal_detail::jsonArray(samples)},
                             {"marker", signal_detail::jsonArray(markers)},
                             {"markerBits", signal_detail::jsonArray(markerBits)}};
}

Signal Signal::fromJson(const boost::json::value& json) {
  const boost::json::object& object = json.as_object();
  SampleValues values;
  // `to_number` converts integers too, so a list such as [0, 0.5] is read as doubles.
  for (const boost::json::value& element : object.at("data").as_array())
    values.push_back(element.to_number<double>());
  auto marker = signal_detail::lowBytes<SampleMarkers>(object.at("marker"));
  auto bits = signal_detail::lowBytes<std::vector<uint8_t>>(object.at("markerBits"));
  const auto channels = static_cast<uint16_t>(object.at("channels").to_number<uint64_t>());
  const bool reserveOnly = object.at("reserveOnly").as_bool();
  const uint64_t length = object.at("length").to_number<uint64_t>();
  // Uses the constructor that takes `length` as given; one that recomputes it would turn an
  // unfilled placeholder's length into 0.
  return Signal(std::move(values), std::move(marker), std::move(bits), channels, reserveOnly, length);
}

}  // namespace oxmira
