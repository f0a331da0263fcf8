// The containers of plain values: unsigned integers and texts without timestamps, and the timestamped
// integers, doubles, complex numbers and texts.

#include <complex>
#include <limits>
#include <optional>
#include <string>

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/core_scalar.h"
#include "utils/numbers.h"

namespace oxmira {

namespace {
}  // namespace

namespace detail {

// An integer has no NaN to mark a missing value, so a default element reads as 0, the same as a
// measured 0; the double and complex defaults below are NaN and stay distinguishable.
template <>
struct ElementTraits<CoreInteger> {
  static CoreInteger makeDefault() { return CoreInteger(int64_t{0}); }
};
template <>
struct ElementTraits<CoreDouble> {
  static CoreDouble makeDefault() { return CoreDouble(kNaN); }
};
template <>
struct ElementTraits<CoreComplex> {
  static CoreComplex makeDefault() { return CoreComplex(kNaN); }
};
template <>
struct ElementTraits<CoreString> {
  static CoreString makeDefault() { return CoreString(std::string()); }
};
template <>
struct ElementTraits<uint64_t> {
  static uint64_t makeDefault() { return 0; }
};

// Only the timestamped layouts are described for integers and doubles; events with the plain codes
// are branched off to appendPlainValues before these descriptions matter.
template <>
struct EventRecord<CoreInteger> : RecordsOf<CoreInteger, VXIntegerDataTS, VX_VALUE_TYPE_INTEGER_DATA_TS> {};
template <>
struct EventRecord<CoreDouble> : RecordsOf<CoreDouble, VXDoubleDataTS, VX_VALUE_TYPE_DOUBLE_DATA_TS> {};
// The stride is the size of the record in the event, not of CoreComplex, while the element's
// constructor picks record `i` out of the event itself.
template <>
struct EventRecord<CoreComplex> {
  static constexpr VXValueType_enum valueType = VX_VALUE_TYPE_COMPLEX_DATA;
  static constexpr size_t stride = sizeof(VXComplexData);
  static CoreComplex read(const VXEvent& event, size_t i) { return CoreComplex(event, i); }
};

}  // namespace detail

inline double elementToDouble(const CoreDouble& element) {
  return element.value;
}
// A double holds every integer exactly only up to 2^53; beyond that values round, so
// 9007199254740993 becomes 9007199254740992.
inline double elementToDouble(const CoreInteger& element) {
  return static_cast<double>(element.value);
}

namespace {

// The check comes before the renaming, so if it throws, the node keeps its name and no data has
// been appended.
void takePath(VxNode& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
}

// Plain values without timestamps (codes 1 and 2): appended in order with timestamp 0, time record untouched.
template <typename T, typename Plain>
void appendPlainValues(VxData<T>& node, const VXEvent& event) {
  const size_t count = boundedRecordCount(event, sizeof(Plain));
  // Leaving here keeps the node's last value and avoids calling back() on a chunk that may still
  // be empty.
  if (count == 0) {
    return;
  }
  auto& chunk = node.lastDataChunk();
  // One reservation covers the whole event, so the loop does not reallocate: 4 elements held and 3
  // arriving reserve 7.
  chunk.data.reserve(chunk.data.size() + count);
  for (size_t i = 0; i < count; ++i) {
    chunk.data.push_back(T(recordAt<Plain>(event, i)));
  }
  node.setLastValue(chunk.data.back());
}

// The node's own flag picks the path, not the event, so equisampling has to be set before events
// are appended.
template <typename T>
void appendTimestamped(VxData<T>& node, const VXEvent& event) {
  if (node.isEquiSampled()) {
    node.appendDataEquisampled(event);
  } else {
    node.appendDataNonEquisampled(event);
  }
}

// The text of a byte-array event with its timestamp (0 for the plain layout); nothing for an empty event.
struct EventText {
  TickType timestamp;
  std::string text;
  // Tells a layout without a time from a genuine timestamp of 0; callers advance the chunk's time
  // only when it is set.
  bool timestamped;
};

std::optional<EventText> eventText(const VXEvent& event) {
  if (event.count == 0) {
    return std::nullopt;
  }
  const size_t capacity = payloadCapacity(event);
  if (event.valueType == VX_VALUE_TYPE_BYTE_ARRAY) {
    return EventText{0, std::string(byteArrayText(recordAt<VXByteArray>(event, 0), capacity)), false};
  }
  const auto& record = recordAt<VXByteArrayTS>(event, 0);
  return EventText{record.timestamp, std::string(byteArrayText(record, capacity)), true};
}

}  // namespace

// The code is examined per event, so plain values skip the equisampled path even on a node flagged
// as equisampled.
void appendEventData(VxData<CoreInteger>& node, const VXEvent& event) {
  takePath(node, event);
  if (event.valueType == VX_VALUE_TYPE_INTEGER_DATA) {
    appendPlainValues<CoreInteger, int64_t>(node, event);
  } else {
    appendTimestamped(node, event);
  }
}

void appendEventData(VxData<CoreDouble>& node, const VXEvent& event) {
  takePath(node, event);
  if (event.valueType == VX_VALUE_TYPE_DOUBLE_DATA) {
    appendPlainValues<CoreDouble, double>(node, event);
  } else {
    appendTimestamped(node, event);
  }
}

void appendEventData(VxData<CoreComplex>& node, const VXEvent& event) {
  takePath(node, event);
  appendTimestamped(node, event);
}

void appendEventData(VxData<uint64_t>& node, const VXEvent& event) {
  takePath(node, event);
  (void)node.lastDataChunk();  // a node without chunk says so even for an empty event
  appendPlainValues<uint64_t, uint64_t>(node, event);
}

// A std::string element cannot carry a time, so the event's timestamp goes only into the chunk's
// time record. An event without records appends nothing, whereas a record with an empty text still
// adds an element.
void appendEventData(VxData<std::string>& node, const VXEvent& event) {
  takePath(node, event);
  auto text = eventText(event);
  if (!text) {
    return;
  }
  auto& chunk = node.lastDataChunk();
  chunk.data.push_back(std::move(text->text));
  if (text->timestamped) {
    updateLastTimestamp(chunk.time, text->timestamp);
  }
  node.setLastValue(chunk.data.back());
}

void appendEventData(VxData<CoreString>& node, const VXEvent& event) {
  takePath(node, event);
  auto text = eventText(event);
  if (!text) {
    return;
  }
  auto& chunk = node.lastDataChunk();
  // The text is moved out here; the lines after it read only the timestamp and the flag. For the
  // plain layout the element is stamped 0 and the chunk's time stays as it was.
  chunk.data.push_back(CoreString(text->timestamp, std::move(text->text)));
  if (text->timestamped) {
    updateLastTimestamp(chunk.time, text->timestamp);
  }
  node.setLastValue(chunk.data.back());
}

// The instantiations come after the ElementTraits and EventRecord specialisations, because a
// specialisation must be declared before the first use that would instantiate the general
// template.
template class VxData<uint64_t>;
template class VxData<std::string>;
template class VxData<CoreInteger>;
template class VxData<CoreDouble>;

template <>
SampleRecordDecoder<CoreDouble> sampleRecordDecoder() {
  return detail::makeSampleRecordDecoder<CoreDouble>();
}
template class VxData<CoreComplex>;
template class VxData<CoreString>;

}  // namespace oxmira
