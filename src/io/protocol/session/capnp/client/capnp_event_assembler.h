#pragma once
// Event records from Cap'n Proto values.
//
// A kernel hands node values to the client as `AnnotatedValue`s: in get replies and in the batches it streams
// for subscriptions, which the fair queue keeps per path. `fillEvent` turns one value, or a run of
// consecutive values of one path, into one event record taken from the caller's allocator:
//
//   auto [event, used] = fillEvent(queue.begin(), queue.end(), allocator, VX_API_LEVEL6);
//   queue.erase(queue.begin(), queue.begin() + used);
//
// Scalar and sample kinds (integers and booleans, doubles, complex numbers, counter and trigger samples) are
// packed: a run of values of one kind becomes one event with an element per value, ended by the first value
// of another kind or by the allocator's largest payload. Every other kind gives one event per value. Below
// API level 2 integers and doubles lose their timestamps, below level 6 strings become plain byte arrays.
//
// The readers must stay valid during the call and are not kept. Nothing is consumed when a call fails: a
// value without metadata, path or value is a non-conformant answer (ApiInternalException), `none` and unknown
// kinds are refused, and an event that the allocator cannot hold is refused with the event-size failure.

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "io/protocol/capnp/common/value.capnp.h"

namespace oxmira {

// Integers and doubles are delivered without timestamps below API level 2.
bool isTimestamplessApiLevel(VXAPIVersion_enum level) noexcept;
// Strings are delivered as byte arrays without timestamps below API level 6.
bool byteArrayPollDataIsTimestampless(VXAPIVersion_enum level) noexcept;

namespace detail {

// Random access to the values of a range, whatever holds them.
class AnnotatedValueRange {
 public:
  virtual std::size_t size() const = 0;
  virtual oxmira_capnp::AnnotatedValue::Reader at(std::size_t index) const = 0;

 protected:
  ~AnnotatedValueRange() = default;
};

std::pair<VxEventHolder, std::size_t> fillEventFromRange(const AnnotatedValueRange& range,
                                                         VxEventAllocator& allocator,
                                                         VXAPIVersion_enum apiLevel);

// The reader of a range element. A container of other elements (a queue of owned copies) makes its elements
// readable by declaring an `annotatedValueReader(const Element&)` in the element's namespace.
inline oxmira_capnp::AnnotatedValue::Reader annotatedValueReader(oxmira_capnp::AnnotatedValue::Reader value) {
  return value;
}

template <std::random_access_iterator It>
class IteratorValueRange final : public AnnotatedValueRange {
 public:
  IteratorValueRange(It first, It last) : first_(first), size_(static_cast<std::size_t>(last - first)) {}
  std::size_t size() const override { return size_; }
  oxmira_capnp::AnnotatedValue::Reader at(std::size_t index) const override {
    return annotatedValueReader(first_[static_cast<std::iter_difference_t<It>>(index)]);
  }

 private:
  It first_;
  std::size_t size_;
};

}  // namespace detail

// The event of the run that starts at `first`, and the number of values it used (at least 1).
template <std::random_access_iterator It>
std::pair<VxEventHolder, std::size_t> fillEvent(It first, It last, VxEventAllocator& allocator,
                                                VXAPIVersion_enum apiLevel) {
  return detail::fillEventFromRange(detail::IteratorValueRange<It>(first, last), allocator, apiLevel);
}

std::pair<VxEventHolder, std::size_t> fillEvent(
    const std::vector<oxmira_capnp::AnnotatedValue::Reader>& values, VxEventAllocator& allocator,
    VXAPIVersion_enum apiLevel);

// The event of one value.
VxEventHolder fillEvent(oxmira_capnp::AnnotatedValue::Reader value, VxEventAllocator& allocator,
                        VXAPIVersion_enum apiLevel);

}  // namespace oxmira
