#pragma once
// What the container template needs to know about an element type, and the generic answers.
//
// Element types plug into VxData<T> through free functions found by argument-dependent lookup; each is
// optional and has a generic default here:
//   - timestamp: a data member `timestamp` is used when present; else a member function `timestamp()`
//   together
//     with a free `setTimestamp(T&, TickType)`; else the type carries no timestamp.
//   - `interpolateGrid(a, b, t, linear)`: the grid value between two neighbours; default: a copy of `a`.
//   - `averageSample(acc, sample, n)`: folds a sample into a running mean of n samples; default: nothing.
//   - `isInvalidEntry(element)`: an entry that never received data; default: false.
//   - `elementToDouble(element)`: the element's numeric reading; default: NaN.
//   - `updateElementTimestamp(chunk, t)`: rewrites the newest element's timestamp; default: the element's
//   timestamp
//     and the chunk header's changed timestamp.
// A type without a default constructor (or with a default element other than T()) specialises
// ElementTraits<T> and gives makeDefault().

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "api/common/vx_event.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/vx_node.h"

namespace oxmira::detail {

template <typename T>
struct ElementTraits {
  static T makeDefault() { return T(); }
};

// Whether the node visitor has an operation for VxData<T>; element types it does not know (the PID samples of
// the data acquisition module) visit nothing.
template <typename T>
inline constexpr bool kVisitable = true;

// --- timestamps ---

template <typename T>
concept HasTimestampField = requires(T& t) {
  { t.timestamp } -> std::convertible_to<TickType>;
  requires !std::is_member_function_pointer_v<decltype(&T::timestamp)>;
};

template <typename T>
concept HasTimestampAccessor = !HasTimestampField<T> && requires(T & t, TickType ts) {
  { t.timestamp() } -> std::convertible_to<TickType>;
  setTimestamp(t, ts);
};

template <typename T>
inline constexpr bool kHasElementTimestamp = HasTimestampField<T> || HasTimestampAccessor<T>;

template <typename T>
TickType elementTimestamp(const T& element) {
  if constexpr (HasTimestampField<T>) {
    return element.timestamp;
  } else if constexpr (HasTimestampAccessor<T>) {
    return element.timestamp();
  } else {
    return 0;
  }
}

template <typename T>
void setElementTimestamp(T& element, TickType timestamp) {
  if constexpr (HasTimestampField<T>) {
    element.timestamp = timestamp;
  } else if constexpr (HasTimestampAccessor<T>) {
    setTimestamp(element, timestamp);
  }
}

// Signed wrap-around difference b - a: positive when a lies before b.
inline int64_t tickDelta(TickType a, TickType b) {
  return static_cast<int64_t>(b - a);
}
inline bool isBefore(TickType a, TickType b) {
  return tickDelta(a, b) > 0;
}

// --- element rules of the grid resampling ---

template <typename T>
concept CanInterpolate = requires(const T& a, TickType t) {
  { interpolateGrid(a, a, t, true) } -> std::convertible_to<T>;
};

template <typename T>
concept CanAverage = requires(T& acc, const T& s, size_t n) {
  averageSample(acc, s, n);
};

template <typename T>
T gridInterpolate(const T& a, const T& b, TickType t, bool linear) {
  if constexpr (CanInterpolate<T>) {
    return interpolateGrid(a, b, t, linear);
  } else {
    return a;
  }
}

template <typename T>
void gridAverage(T& accumulator, const T& sample, size_t n) {
  if constexpr (CanAverage<T>) {
    averageSample(accumulator, sample, n);
  }
}

// --- readings ---

template <typename T>
bool invalidEntry(const T& element) {
  if constexpr (requires {
                  { isInvalidEntry(element) } -> std::convertible_to<bool>;
                }) {
    return isInvalidEntry(element);
  } else {
    return false;
  }
}

template <typename T>
double numericValue(const T& element) {
  if constexpr (requires {
                  { elementToDouble(element) } -> std::convertible_to<double>;
                }) {
    return elementToDouble(element);
  } else {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

template <typename T>
void rewriteNewestTimestamp(VxDataChunk<T>& chunk, TickType timestamp) {
  if constexpr (requires { updateElementTimestamp(chunk, timestamp); }) {
    updateElementTimestamp(chunk, timestamp);
  } else if constexpr (kHasElementTimestamp<T>) {
    if (!chunk.data.empty()) {
      setElementTimestamp(chunk.data.back(), timestamp);
    }
    if (chunk.header) {
      chunk.header->changedTimestamp = timestamp;
    }
  }
}

// --- records of events ---

// Layout of the payload records from which appendDataEquisampled and appendDataNonEquisampled build elements:
// `stride` bytes per record with the record's timestamp in its first 8 bytes; `read` builds element i. An
// event whose value type is not `valueType` holds other records and is refused before any read.
template <typename T>
struct EventRecord;

// The common case: one `Record` per element, from which the element is built.
template <typename T, typename Record, VXValueType_enum Code>
struct RecordsOf {
  static constexpr VXValueType_enum valueType = Code;
  static constexpr size_t stride = sizeof(Record);
  static T read(const VXEvent& event, size_t i) { return T(recordAt<Record>(event, i)); }
};

template <typename T>
concept HasEventRecord = requires {
  EventRecord<T>::stride;
};

template <typename T>
TickType recordTimestamp(const VXEvent& event, size_t index) {
  TickType timestamp = 0;
  std::memcpy(&timestamp, event.payload + index * EventRecord<T>::stride, sizeof timestamp);
  return timestamp;
}

}  // namespace oxmira::detail
